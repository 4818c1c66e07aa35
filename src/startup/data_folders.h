#pragma once
// The user-data folder as earlier versions may have left it, brought up to date at start before
// anything reads it.
namespace quorlen::startup {

// Creates the folder (0700) when missing; otherwise it and what lies directly in it lose group
// and other permissions (the database's folder is seen to by the database chain), and the
// temporary files of an interrupted settings save are removed.
void tidy_user_data_folder();

}  // namespace quorlen::startup
