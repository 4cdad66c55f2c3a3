// The shadow-copy command pipe: its server name, its commands and the names of the values
// its messages carry. The helper service serves it; the backup engine is its client.
#pragma once

inline constexpr const char* kVssPipeName = "nvAgentIPC_Vss";

// Request values.
inline constexpr const char* kVssValueCommand = "Command";
inline constexpr const char* kVssValueVolume = "Volume";
// Reply values.
inline constexpr const char* kVssValueError = "Error";
inline constexpr const char* kVssValueResult = "Result";

inline constexpr const char* kVssCmdInit = "vssInit";
inline constexpr const char* kVssCmdCreateSnapshot = "vssCreateSnapshot";
inline constexpr const char* kVssCmdDoSnapshotSet = "vssDoSnapshotSet";
inline constexpr const char* kVssCmdGetResult = "vssGetResult";
inline constexpr const char* kVssCmdFree = "vssFree";

// The stored result of a failed command starts with this, no blank after it.
inline constexpr const char* kVssResultErrorPrefix = "Error:";
// The longest volume text accepted.
inline constexpr size_t kVssMaxVolume = 4096;
