// The floor that note saves are measured against: the same durable steps a save
// takes, without SQLite or HTTP. A stage file is created, written and fsynced; the
// directory is fsynced; a commit record is appended to a log and fsynced (the
// database's WAL commit); the stage file is renamed over the target; the directory is
// fsynced again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class DurableSaveFloor {
 public:
  explicit DurableSaveFloor(const std::string& dir) : dir_(dir) {
    log_ = ::open((dir + "/.floor-log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (log_ < 0 || dirFd_ < 0) die("open floor files");
  }
  ~DurableSaveFloor() {
    ::close(log_);
    ::close(dirFd_);
  }
  DurableSaveFloor(const DurableSaveFloor&) = delete;
  DurableSaveFloor& operator=(const DurableSaveFloor&) = delete;

  void save(const std::string& target, const std::string& content) {
    const std::string stage = dir_ + "/.floor-stage-" + std::to_string(counter_++);
    const int fd = ::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) < 0 || ::fsync(fd) != 0)
      die("floor stage");
    ::close(fd);
    ::fsync(dirFd_);
    const std::string record = "commit " + target + "\n";
    if (::write(log_, record.data(), record.size()) < 0 || ::fsync(log_) != 0) die("floor log");
    if (::rename(stage.c_str(), (dir_ + "/" + target).c_str()) != 0) die("floor rename");
    ::fsync(dirFd_);
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  std::string dir_;
  int log_ = -1;
  int dirFd_ = -1;
  int counter_ = 0;
};
