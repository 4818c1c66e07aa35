#pragma once
// The shell's handles by name only, for headers that merely pass them along.
namespace quorlen::lib {
class AppHandle;
class CommandRegistry;
}  // namespace quorlen::lib
