#pragma once
// The desktop around the program on Linux: opening URLs and folders, launch at login and the
// sound settings. Everything is started through the spawner with argument vectors.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorlen::platform {

// The platform name the front end asks for.
inline constexpr const char* kPlatformName = "linux";

// Hands a URL or a path to the desktop's default handler (xdg-open).
Status open_with_default_handler(const std::string& target);

// True for the URLs that may leave the program: http, https and mailto (scheme case-insensitive).
bool is_external_url(std::string_view url);

// Refuses a link that holds a control character (C0 or DEL) before it reaches a handler: a NUL
// would silently cut what is opened, and a line break or tab has no place in a link.
Status check_link_characters(std::string_view url);

// The XDG autostart entry that starts the program at login.
std::filesystem::path autostart_entry_path();
// Writes (enabled) or removes (disabled) the autostart entry for `program`.
Status set_launch_at_login(bool enabled, const std::filesystem::path& program);

// Opens the desktop's sound settings (the microphone's input level and device).
Status open_sound_settings();

// The path of the running program.
std::filesystem::path current_executable();

}  // namespace quorlen::platform

namespace quorlen::platform {

// Replaces the running program with a fresh start of itself, with the same arguments. Its child
// processes are ended first, as at a quit: the new start knows nothing of them. Returns only when
// the start fails (children started after that are allowed again).
Status restart_program();

}  // namespace quorlen::platform
