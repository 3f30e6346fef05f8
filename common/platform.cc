#include "common/platform.h"

#include <cstdlib>

// The parts of the host layer that are the same on every host.

tool_process::~tool_process() {
  if (running_ && arguments_pipe_) stop();
  if (running_ || input_ || output_ || captured_[0] >= 0 || captured_[1] >= 0) wait();
}

void tool_process::close_input() {
  if (input_) {
    std::fclose(input_);
    input_ = nullptr;
  }
}

void tool_process::close_pipes() {
  if (input_) {
    std::fclose(input_);
    input_ = nullptr;
  }
  if (output_) {
    std::fclose(output_);
    output_ = nullptr;
  }
}

mapped_file::mapped_file(mapped_file&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      mapped_(other.mapped_),
      until_exit_(other.until_exit_),
      copy_(std::move(other.copy_)),
      id_(other.id_),
      stamp_(other.stamp_),
      path_(std::move(other.path_)) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.mapped_ = false;
}

mapped_file& mapped_file::operator=(mapped_file&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    until_exit_ = other.until_exit_;
    copy_ = std::move(other.copy_);
    id_ = other.id_;
    stamp_ = other.stamp_;
    path_ = std::move(other.path_);
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

mapped_file::~mapped_file() { release(); }

void end_now(int status) { std::_Exit(status); }

void mapped_file::give_back() {
  until_exit_ = false;
  release();
}

int tool_status::exit_status() const {
  switch (end) {
    case how::exited:
      return static_cast<int>(code);
    case how::signaled:
      // Signal 9 gives 137.
      return 128 + static_cast<int>(code);
    default:
      return 127;
  }
}

std::string tool_status::describe() const {
  switch (end) {
    case how::exited:
      return "exit status " + std::to_string(code);
    case how::signaled:
      return "signal " + std::to_string(code);
    default:
      return "not started";
  }
}

void run_in_parallel(unsigned count, const std::function<void(unsigned)>& task, bool own_descriptors) {
  std::vector<std::exception_ptr> failures(count);
  auto run = [&](unsigned i) noexcept {
    try {
      task(i);
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<unsigned> left;  // their threads could not be started
  {
    task_threads threads;
    for (unsigned i = 1; i < count; ++i)
      if (!threads.start([&run, i, own_descriptors] {
            if (own_descriptors) use_own_descriptor_table();
            run(i);
          }))
        left.push_back(i);
    if (count > 0) run(0);
    for (unsigned i : left) run(i);
  }
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

unsigned job_count() {
  if (const char* jobs = std::getenv("SECTRIM_JOBS")) {
    char* end = nullptr;
    long n = std::strtol(jobs, &end, 10);
    // "8" gives 8; "8x", "0" and an empty value fall through to the processor count.
    if (end != jobs && *end == '\0' && n > 0) return static_cast<unsigned>(n);
  }
  return processor_count();
}

bool is_absolute_path(std::string_view path) {
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() > 2 && path[1] == ':');
}

std::string absolute_path(const std::string& path) {
  return is_absolute_path(path) ? path : current_folder() + "/" + path;
}
