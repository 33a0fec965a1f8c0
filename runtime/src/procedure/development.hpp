// Development mode: procedure scripts and a procedure manifest from a local folder in place of the
// backend's. The folder holds "build/<script id>.js" and "manifests/<manifest key>.json"; both are
// read afresh at every call, so they may be edited while the agent runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/src/models/config/global.hpp"
#include "runtime/src/models/tarnwick_error.hpp"

namespace tarnwick::procedure {

inline constexpr std::string_view kDevelopmentTarget = "tarnwick::utils::development";
// The runtime's procedure manifest key, the same the configuration request sends.
inline constexpr std::string_view kProcedureManifestKey = "tovu";

// `folder` is the development folder setting (absent: development mode is off). Nothing when the
// mode is off or the file cannot be read as UTF-8; an InvalidArgumentError when the script id would
// name a file outside the folder's "build" directory.
TarnwickResult<std::optional<std::string>> local_procedure_script(const std::optional<std::string>& folder,
                                                                  std::string_view script_id);

// The local manifest, in either of its two forms, or nothing (logged) when it is missing or in
// neither form; an InvalidArgumentError when the manifest name would leave the "manifests" directory.
TarnwickResult<std::optional<std::vector<ProcedureVersion>>> local_procedure_manifest(
    const std::optional<std::string>& folder, std::string_view manifest_key = kProcedureManifestKey);

}  // namespace tarnwick::procedure
