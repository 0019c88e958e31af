#include "sim/sys/out_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace sim::sys {

namespace {

bool fail(std::string* error, std::string what) {
    if (error) {
        *error = std::move(what);
    }
    return false;
}

std::string mode_text(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Why an existing directory may not hold what the emulator writes, or
// empty. The rules are those ssh applies to the files it trusts and the XDG
// base directory rules to the runtime directory: the directory itself, not
// what a symbolic link points to; owned by the user; nobody else may write it.
std::string unsafe_dir(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return dir + ": " + errno_text(errno);
    }
    if (S_ISLNK(st.st_mode)) {
        return dir + ": a symbolic link; the directory must be a directory itself";
    }
    if (!S_ISDIR(st.st_mode)) {
        return dir + ": not a directory";
    }
    if (st.st_uid != ::geteuid()) {
        return dir + ": owned by uid " + std::to_string(st.st_uid) + ", not by this user (uid " +
               std::to_string(::geteuid()) + ")";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return dir + ": writable by others (mode " + mode_text(st.st_mode) +
               "); the directory must be writable by its owner alone";
    }
    return {};
}

// What stands at `path`, in words, for a refusal.
const char* kind_of(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "something that is not a regular file";
}

// A fresh file beside `path` (same directory, so a rename moves it into
// place): made with O_EXCL | O_NOFOLLOW, so never an existing file and never
// through a symbolic link. Its name in *made. -1 with the reason in *error.
int make_beside(const std::string& path, std::string* made, std::string* error) {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".%08x.part", static_cast<unsigned>(rd()));
        *made = path + suffix;
        const int fd = ::open(
            made->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            fail(error, path + ": " + errno_text(errno));
            return -1;
        }
    }
    fail(error, path + ": no fresh name beside it");
    return -1;
}

// Moves the fresh file `made` over `path` when a regular file or nothing
// stands there still; else removes it. False with the reason in *error.
bool move_into_place(const std::string& made, const std::string& path, std::string* error) {
    std::string why = output_problem(path);
    if (why.empty() && ::rename(made.c_str(), path.c_str()) != 0) {
        why = path + ": " + errno_text(errno);
    }
    if (!why.empty()) {
        ::unlink(made.c_str());
        return fail(error, why);
    }
    return true;
}

}  // namespace

bool prepare_private_dir(const std::string& path, std::string* error) {
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();  // "dir/" would be looked at through a symbolic link
    }
    if (dir.empty()) {
        return fail(error, "empty directory name");
    }
    // Missing parents first, each made 0700 (whatever the umask); the
    // parents that exist are left as they are.
    for (std::size_t i = 1; i <= dir.size(); ++i) {
        if (i < dir.size() && dir[i] != '/') {
            continue;
        }
        const std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0700) == 0) {
            if (::chmod(part.c_str(), 0700) != 0) {
                return fail(error, "chmod " + part + ": " + errno_text(errno));
            }
        } else if (errno != EEXIST) {
            return fail(error, "mkdir " + part + ": " + errno_text(errno));
        }
    }
    const std::string why = unsafe_dir(dir);
    return why.empty() || fail(error, why);
}

fresh_dir make_fresh_dir(const std::string& dir, std::string* error) {
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) {
            return fresh_dir::exists;
        }
        fail(error, dir + ": " + errno_text(errno));
        return fresh_dir::failed;
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        fail(error, dir + ": " + errno_text(errno));
        return fresh_dir::failed;
    }
    return fresh_dir::made;
}

std::string output_problem(const std::string& path) {
    if (path.empty()) {
        return "an empty file name";
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? std::string() : path + ": " + errno_text(errno);
    }
    if (S_ISREG(st.st_mode)) {
        return {};
    }
    return path + ": " + kind_of(st.st_mode) +
           " stands there; it is left as it is (only a regular file is written over)";
}

bool check_output(const std::string& path, std::string* error) {
    if (std::string why = output_problem(path); !why.empty()) {
        return fail(error, why);
    }
    std::string made;
    const int fd = make_beside(path, &made, error);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(made.c_str());
    return true;
}

bool write_file_whole(const std::string& path, const std::string& text, std::string* error) {
    if (std::string why = output_problem(path); !why.empty()) {
        return fail(error, why);
    }
    std::string made;
    const int fd = make_beside(path, &made, error);
    if (fd < 0) {
        return false;
    }
    int err = 0;
    for (std::size_t at = 0; err == 0 && at < text.size();) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            err = errno;
        }
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        ::unlink(made.c_str());
        return fail(error, path + ": " + errno_text(err));
    }
    return move_into_place(made, path, error);
}

int create_output(const std::string& path, std::string* error) {
    if (std::string why = output_problem(path); !why.empty()) {
        fail(error, why);
        return -1;
    }
    std::string made;
    const int fd = make_beside(path, &made, error);
    if (fd < 0) {
        return -1;
    }
    if (!move_into_place(made, path, error)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace sim::sys
