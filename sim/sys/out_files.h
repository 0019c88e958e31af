// Where the emulator writes on the user's file system: the device directory,
// the recordings' directories, the call's picture, the TCP port file and the
// WAV recordings. It runs on people's machines, often as root, so it harms
// nothing it did not make:
//  - a directory it makes is made 0700; one that stands there already is
//    used only when it is the directory itself (not a symbolic link), owned by
//    this user, and nobody else may write it;
//  - a file is written only where a regular file or nothing stands: a
//    symbolic link, a FIFO, a device, a socket or a directory at the path is
//    refused and left as it is, and nothing there is ever opened (so a FIFO
//    never holds the start up);
//  - a file is made fresh beside its path (O_EXCL | O_NOFOLLOW: never through
//    a symbolic link, never an existing file), then renamed over the path.
// The emulator's system layer, its ground floor (sim/sys/): the audio floor writes
// the recordings and the picture, the card (sys.h) and its users the rest.
// POSIX only, as the emulator is.
#pragma once

#include <string>

namespace sim::sys {

// A directory made safe to hold what the emulator writes. A missing
// directory is made (with any missing parents) with mode 0700. An existing
// one is used as it is, never changed, and only when it is a real directory
// (not a symbolic link) owned by this user that nobody else can write (no
// group or other write bit): others could otherwise replace what is written
// there. False with the directory and the reason in *error.
bool prepare_private_dir(const std::string& dir, std::string* error);

// Makes the directory `dir` fresh, mode 0700, in a parent that already
// stands. `exists` when something stood at `dir` already (left as it is);
// `failed` with the directory and the reason in *error.
enum class fresh_dir { made, exists, failed };
fresh_dir make_fresh_dir(const std::string& dir, std::string* error);

// Why the emulator may not write a file at `path`, or empty when a regular
// file or nothing stands there. The path is looked at, never opened.
std::string output_problem(const std::string& path);

// True when a file can be written at `path` now: output_problem() finds
// nothing, and a fresh file can be made in its directory (made and removed
// at once). So a path that cannot be written fails at the start, not after
// a whole call. False with the reason in *error.
bool check_output(const std::string& path, std::string* error);

// Writes `text` to `path` whole or not at all: into a fresh file beside it,
// then renamed into place. Nothing is left behind on failure. False with
// the reason in *error.
bool write_file_whole(const std::string& path, const std::string& text, std::string* error);

// A file at `path` to be written as it goes (a recording): made fresh beside
// the path and renamed into place at once, so what stood there (a regular
// file) is replaced, never written through. A descriptor opened for writing,
// or -1 with the reason in *error.
int create_output(const std::string& path, std::string* error);

}  // namespace sim::sys
