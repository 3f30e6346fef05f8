// Everything that differs between host systems: starting the tools, the files
// that one run creates, and the clean-up when a run is interrupted.
// platform_posix.cc and platform_windows.cc implement it; nothing above this
// header knows which one it gets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A stream closed when it goes out of scope.
struct file_closer {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// How a tool ended.
struct tool_status {
  enum class how { not_started, exited, signaled };
  how end = how::not_started;
  uint32_t code = 0;  // the exit code (all 32 bits on Windows), or the signal

  bool ok() const { return end == how::exited && code == 0; }
  // The status a wrapper ends with when it passes this one on: the exit
  // code, 128 plus the signal, or 127 for a tool that never started.
  int exit_status() const;
  // "exit status 3", "signal 9" or "not started", for messages.
  std::string describe() const;
};

// One started tool. Its arguments go as a vector: no shell ever sees them,
// so no file name can change what a command does.
class tool_process {
 public:
  struct options {
    bool stdin_pipe = false;   // we feed its standard input through input()
    bool stdout_pipe = false;  // we read its standard output through read_output()
    // Its last argument becomes "@" and the path of a pipe that input()
    // feeds: a tool that reads response files may start before the rest of
    // its arguments are known. Hosts without such paths refuse it. Not with
    // stdin_pipe.
    bool arguments_pipe = false;
    // Its standard output and standard error go into pipes that collect()
    // reads: what it says can be held back, or passed on later.
    bool capture = false;
    // The name the tool sees as its argument 0, when not argv[0] (which
    // still names the file that is run).
    std::string shown_name;

    static options input_pipe() {
      options o;
      o.stdin_pipe = true;
      return o;
    }
    static options output_pipe() {
      options o;
      o.stdout_pipe = true;
      return o;
    }
  };

  tool_process() = default;
  tool_process(const tool_process&) = delete;
  tool_process& operator=(const tool_process&) = delete;
  ~tool_process();  // waits for a tool that still runs

  // Starts argv[0], looked up on PATH unless it names a folder. A tool that
  // cannot be started is reported on standard error (but for one with
  // arguments_pipe, left to the caller); the result is false.
  bool start(const std::vector<std::string>& argv, options opts);
  bool start(const std::vector<std::string>& argv) { return start(argv, options{}); }

  // The stream that feeds the tool's standard input (binary).
  std::FILE* input() const { return input_; }

  // The stream of the tool's standard output (binary).
  std::FILE* output() const { return output_; }

  // Closes our ends of the pipes, so the tool sees the end of its input,
  // and waits for it.
  tool_status wait();

  // Closes our end of its input (or of its arguments' pipe): the tool sees
  // the end of it.
  void close_input();

  // For a tool started with `capture`: reads all it writes to its standard
  // output and standard error, until it closes both. Call it after the
  // last feed() and before wait().
  void collect(std::string& out, std::string& err);

  // Writes all of `text` to its input; false when the tool went away first.
  // A tool gone costs no SIGPIPE.
  bool feed(std::string_view text);

  // Ends the tool before it acts (killed, never fed the end of its input)
  // and waits for it. A tool started with arguments_pipe is stopped so when
  // it goes out of scope unwaited: half its arguments must never run.
  tool_status stop();

 private:
  void close_pipes();
  void close_captured();

  std::FILE* input_ = nullptr;
  std::FILE* output_ = nullptr;
  intptr_t captured_[2] = {-1, -1};  // our ends of the standard output's and error's pipes
  intptr_t process_ = -1;  // pid or process HANDLE
  bool running_ = false;
  bool arguments_pipe_ = false;
};

// Runs a tool with the standard streams we have, and waits for it.
tool_status run_tool(const std::vector<std::string>& argv);

unsigned processor_count();

// How many threads a run's work is spread over: $SECTRIM_JOBS when it holds
// a number above 0, else one per processor.
unsigned job_count();

// Runs task(0) .. task(count - 1) at the same time: task 0 on the calling
// thread, each other on a thread of its own; a task whose thread cannot be
// started runs on the calling thread instead. Returns when all have ended,
// and then throws again the first exception (in task order) that one threw.
// With `own_descriptors`, each task but the calling thread's opens and
// closes files in a descriptor table of its own (where the host has them),
// so that thousands of opens do not queue on the one table's lock: a file
// such a task opens must be closed before it ends, and the descriptors of
// the others are not its to use.
void run_in_parallel(unsigned count, const std::function<void(unsigned)>& task, bool own_descriptors = false);

// Gives the calling thread a descriptor table of its own, a copy of the
// process's (where the host has such tables; else nothing).
void use_own_descriptor_table();

// The threads that one run_in_parallel starts; each host starts and waits
// for threads its own way.
class task_threads {
 public:
  task_threads();
  // Waits for every thread started.
  ~task_threads();
  task_threads(const task_threads&) = delete;
  task_threads& operator=(const task_threads&) = delete;

  // Runs `body`, which throws nothing, on a new thread; false when no thread
  // could be started.
  bool start(std::function<void()> body);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Whether the host takes this argument vector as one command; when it does
// not, the arguments have to go through a response file.
bool command_line_fits(const std::vector<std::string>& argv);

// The identity of a file, whatever path names it.
struct file_id {
  uint64_t device = 0;
  uint64_t index = 0;
  bool operator==(const file_id& o) const { return device == o.device && index == o.index; }
  bool operator<(const file_id& o) const { return device != o.device ? device < o.device : index < o.index; }
};
std::optional<file_id> identify_file(const std::string& path);
// Whether anything stands at `path`: a file, a folder, a link (even one
// that leads nowhere).
bool name_taken(const std::string& path);

// What tells whether a file changed: its identity, its size and its times
// of last change (that of its bytes, and that of its record, which no tool
// sets back).
struct file_stamp {
  file_id id;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
};

// Files kept between runs, in a folder of this user's alone. Where the host
// cannot tell a file's stamp these do nothing and answer false or empty.

// This user's folder for files kept between runs ($XDG_CACHE_HOME, else
// ~/.cache); empty where there is none.
std::string user_cache_home();
// Makes the folder (and a missing parent) for the user alone. Empty when
// it may hold this user's kept files; else why not (it cannot be made, it
// is a symbolic link or no folder, another user's, or others may write
// into it).
std::string make_private_folder(const std::string& path);
// The stamp of this program's own file.
std::optional<file_stamp> own_program_stamp();
// Gives the kept file `kept` the second name `to` (a temporary name,
// cleared with claim_temp_path) when it is a plain file of this user's that
// no one else may write; it then counts as used now.
bool link_kept_file(const std::string& kept, const std::string& to);
// The steps of keeping a file: a second name for a finished file (closed
// to others first, whatever the umask), a small file written new, its bytes
// and a folder's entries on the disk, a rename, a removal. Each false on
// failure, and none follows a symbolic link at the name it makes.
bool link_file(const std::string& path, const std::string& to);
bool write_new_file(const std::string& path, std::string_view content);
bool sync_file(const std::string& path);
bool sync_folder(const std::string& path);
bool rename_file(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);
// The bytes free for this user on the file system of `folder`, where the
// host tells.
std::optional<uint64_t> free_space(const std::string& folder);
struct kept_file {
  std::string path;
  std::string name;  // its name in the folder
  uint64_t size = 0;
  int64_t used_ns = 0;  // when it was made or last used
};
// The plain files in a folder.
std::vector<kept_file> list_kept_files(const std::string& folder);

// Temporary files. Each is created new under a name that nothing holds: a
// name that is taken (a file, a link) is refused and left as it is, so
// nothing written can reach another file and nothing is removed that the
// run did not make. Until it is removed, a temporary file is also removed
// when the run is interrupted. In a folder of the run's own (below), files
// and folders are made and removed through the folder itself.

// A new empty file for writing in binary mode, or null with the reason.
std::FILE* create_temp_file(const std::string& path, std::string& error);
// Takes the name for a file that a tool, or create_claimed_file, will make.
bool claim_temp_path(const std::string& path, std::string& error);
// Creates, new and for writing, a file at a name claimed before. It changes
// nothing that the clean-up reads, so any thread may call it.
std::FILE* create_claimed_file(const std::string& path, std::string& error);
// Removes the file and forgets it.
void remove_temp_file(const std::string& path);
// Gives the existing file `file` the temporary name `path` (claimed with
// claim_temp_path) as a second name: a symbolic link to it where the host
// makes them, else a hard link, else a copy. False, with the reason, when
// none can be made.
bool make_second_name(const std::string& file, const std::string& path, std::string& error);
// How the host's tools order two file names (the linker among them, when it
// sorts its inputs by name): below 0, 0 or above 0.
int compare_file_names(std::string_view a, std::string_view b);
// A new folder of the run's own, or, within one, a folder in it. False,
// with the reason, when it cannot be made; `taken` tells that the name was
// taken, and the caller may pick another. It is removed with the run's
// temporary files.
bool create_temp_folder(const std::string& path, std::string& error, bool* taken = nullptr);
// Removes a folder that a run killed before it could clean up made at
// `path`: one of this user's that no one else may reach into, made by a
// process that is gone. False when there is none such.
bool remove_stale_temp_folder(const std::string& path);
// Removes the folder of the run's own and all that was made in it, at
// once, and forgets them.
void remove_temp_folder(const std::string& path);
// The same, off the run's way where the host can and the folder holds many
// entries: a process of its own removes them while this one ends, so that
// the run's status is not kept waiting for thousands of removals.
void remove_temp_folder_soon(const std::string& path);
// Removes every temporary file and folder that is still there, the newest
// first: the way out after a failure that left no stage to clean up after
// itself.
void remove_all_temp_files();

// From now on an interrupt (SIGINT, SIGTERM, SIGHUP, and SIGPIPE: a write to
// a reader that went away; Ctrl-C or a closed console on Windows) stops the
// tools that run, waits for them, removes the temporary files and ends the
// process as that signal would.
void install_interrupt_cleanup();

// No interrupt is handled while one lives (it waits until the end): for a
// batch of many small steps on the temporary files, which then need not
// each keep the interrupts off for itself.
class interrupts_held {
 public:
  interrupts_held();
  ~interrupts_held();
  interrupts_held(const interrupts_held&) = delete;
  interrupts_held& operator=(const interrupts_held&) = delete;

 private:
  struct state;
  state* state_;
};

// A standard stream that our caller closed is opened on the null device, so
// that no file we create takes its number and receives our messages.
void keep_standard_streams_open();
// Whether standard stream `which` (0 input, 1 output, 2 error) was closed
// when the program started, before it was opened on the null device.
bool standard_stream_closed(int which);

// For a short run: memory freed is kept for reuse instead of being given
// back, and large blocks come from the heap too, so that the pages of a
// growing table are not faulted in afresh each time it moves.
void keep_freed_memory();
// Gives back to the system what the program freed and keeps for reuse.
void give_back_freed_memory();

// This process's number, as the host tells it.
unsigned long process_id();

// Ends the process with `status` at once: no destructor, no handler runs
// (streams must be flushed and temporary files removed before).
[[noreturn]] void end_now(int status);

// The system's text for the last failure of a system call.
std::string last_error_text();

// The program's own arguments, argument 0 first, as UTF-8 (on Windows from
// the wide command line, whatever the code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// The current folder, in UTF-8; empty when it cannot be told.
std::string current_folder();
// Whether a path names its file whatever the current folder is.
bool is_absolute_path(std::string_view path);
// `path` as a path that does not depend on the current folder.
std::string absolute_path(const std::string& path);

// The file that running `name` starts (found as a tool of that name is
// found), symbolic links followed; empty when there is none.
std::string program_file(const std::string& name);
// The same, links not followed.
std::string program_path(const std::string& name);
// Where the symbolic link `path` points (a relative target as seen from the
// link's folder); empty for anything that is no symbolic link.
std::string symbolic_link_target(const std::string& path);

// Opens a file named in UTF-8, as fopen does.
std::FILE* open_file(const std::string& path, const char* mode);

// The bytes of a whole file for as long as the object lives: read whole
// when it is small (cheaper than mapping it), mapped into memory otherwise
// (or read, where it cannot be mapped).
class mapped_file {
 public:
  mapped_file() = default;
  ~mapped_file();
  mapped_file(mapped_file&& other) noexcept;
  mapped_file& operator=(mapped_file&& other) noexcept;
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;

  // False, with the reason, when the file cannot be opened or read. With
  // `until_exit` a mapping is left to the end of the process: releasing
  // thousands of them one by one costs more than the exit does.
  bool open(const std::string& path, std::string& error, bool until_exit = false);
  // The identity of the file that was opened.
  std::optional<file_id> id() const { return id_; }
  // Its stamp when it was opened, where the host tells one.
  std::optional<file_stamp> stamp() const { return stamp_; }
  std::string_view bytes() const { return mapped_ ? std::string_view(data_, size_) : std::string_view(copy_); }
  // Gives back its bytes now, a mapping kept until the exit too.
  void give_back();
  // Whether the file at the path it was opened from is no longer the one
  // read, as it was read: another file, another size, written since.
  bool changed() const;
  const std::string& path() const { return path_; }

 private:
  void release();
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  bool until_exit_ = false;
  std::string copy_;  // the bytes, when they were read instead
  std::optional<file_id> id_;
  std::optional<file_stamp> stamp_;
  std::string path_;
};

// From now on, a read of a mapped file beyond what the file still holds (it
// was cut short while it was read, as a parallel step of a build may do)
// ends the run as the untouched link: one line naming the file on standard
// error ("<program>: FILE changed while it was read; <then>"), the tools
// that run stopped, the temporary files removed, and `argv` run in this
// process's place (argv[0] found as a tool is found; its argument 0 shown
// as `shown_name`), so that its status is the run's. Without such a command
// (empty), the run ends with status 1 after the line.
void on_input_cut_short(const std::vector<std::string>& argv, const std::string& shown_name, const std::string& then);

// Appends byte ranges of one file to a stream; where the host can, the bytes
// go from file to file without passing through the program.
class file_range_source {
 public:
  file_range_source() = default;
  ~file_range_source();
  file_range_source(const file_range_source&) = delete;
  file_range_source& operator=(const file_range_source&) = delete;
  bool open(const std::string& path, std::string& error);
  // Appends `size` bytes from `offset` of the file to `out`.
  bool append(std::FILE* out, uint64_t offset, uint64_t size);

 private:
  intptr_t handle_ = -1;
};

// Standard input and output carry bytes as they are (no CR LF translation
// on Windows).
void binary_standard_streams();

// Sets an environment variable of this process (and so of the tools it
// runs) for as long as it lives, then puts back what was there.
class scoped_environment {
 public:
  scoped_environment(const std::string& name, const std::string& value);
  ~scoped_environment();
  scoped_environment(const scoped_environment&) = delete;
  scoped_environment& operator=(const scoped_environment&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string before_;
};

// The folder that tools put their temporary files in ($TMPDIR, else the
// system's), without a final separator.
std::string system_temp_folder();

// The files that a tool made in a folder of the run's own become the
// run's: removed with the folder.
void adopt_folder_files(const std::string& folder);
