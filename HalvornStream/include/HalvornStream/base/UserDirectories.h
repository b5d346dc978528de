#pragma once
// The per-user folders of the XDG base-directory rules, each with our own "halvorn" subfolder.

#include <filesystem>

namespace halvorn {

// $XDG_DATA_HOME/halvorn, or ~/.local/share/halvorn when the variable is unset or relative.
std::filesystem::path dataDirectory();
// $XDG_CONFIG_HOME/halvorn, or ~/.config/halvorn likewise.
std::filesystem::path configDirectory();
// $XDG_CACHE_HOME/halvorn, or ~/.cache/halvorn likewise.
std::filesystem::path cacheDirectory();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR line of
// user-dirs.dirs in $XDG_CONFIG_HOME (as xdg-user-dirs writes it), else ~/Downloads. Not
// created here.
std::filesystem::path downloadsDirectory();

}  // namespace halvorn
