#pragma once

#include <memory>
#include <string>

#include "shell/plugin.h"

namespace lumra::shell {

// The "path" module: pure path operations with POSIX rules (see path_rules.h) and the
// desktop's standard folders. Nothing here reads or creates a file or folder.
//
// | command           | arguments                 | answer                             |
// |-------------------|---------------------------|------------------------------------|
// | normalize         | path                      | text                               |
// | join              | paths (texts)             | text                               |
// | resolve           | paths (texts)             | absolute text, from the working folder |
// | dirname           | path                      | text                               |
// | basename          | path, ext (optional)      | text                               |
// | extname           | path                      | text without the dot; refused when none |
// | is_absolute       | path                      | boolean                            |
// | resolve_directory | directory (number), path (optional) | the folder, joined with path |
//
// Directory numbers: 1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 document,
// 7 download, 8 picture, 9 public, 10 video, 11 resource (the executable's folder),
// 12 temp, 13 app config, 14 app data, 15 app local data, 16 app cache, 17 app log,
// 18 desktop, 19 executable (~/.local/bin), 20 font, 21 home, 22 runtime, 23 template.
// The app folders are the XDG folders followed by the application identifier.
[[nodiscard]] std::unique_ptr<Plugin> make_path_plugin(std::string app_identifier);

}  // namespace lumra::shell
