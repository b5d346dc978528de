#pragma once
// The per-user folders of the XDG base-directory rules, each with our own "halvorn" subfolder.

#include <filesystem>

namespace halvorn {

// $XDG_DATA_HOME/halvorn, or ~/.local/share/halvorn when the variable is unset or relative.
std::filesystem::path dataDirectory();
// $XDG_CONFIG_HOME/halvorn, or ~/.config/halvorn likewise.
std::filesystem::path configDirectory();

}  // namespace halvorn
