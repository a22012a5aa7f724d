#pragma once

// Names shared by the demo's programs (scripts/demo uses the same ones).

namespace Velmora::Demo
{

inline constexpr char ProductName[] = "Demo Product";
inline constexpr char ProductSku[] = "demo-product";
// The product is installed as ProgramFileName in this folder of the program files folder.
inline constexpr char InstallFolderName[] = "Demo Product";
inline constexpr char ProgramFileName[] = "demo-product";

} // namespace Velmora::Demo
