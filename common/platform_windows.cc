#include "common/platform.h"

#include "common/program_name.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/win_command_line.h"

namespace {

// Filled with message_prefix(), the program's name and the reason, in that order.
const char* const MSG_NOT_STARTED = "%scould not start %s: %s\n";

std::wstring widen(const std::string& text) {
  // The conversion call treats a length of zero as an error, so empty text is answered here.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  // With -1 as length the count takes in the terminator: "abc" gives 4, and a string of 3 is made.
  // The second call then writes its terminator onto the string's own. A count of 1 is empty text
  // and 0 a failure; both give an empty string.
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system makes the buffer and stores its address through the pointer,
  // hence the cast; LocalFree has to release it.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n && buffer ? narrow(buffer) : "error " + std::to_string(code);
  if (buffer) LocalFree(buffer);
  // System messages end in a full stop and a line break, which would spoil the middle of our own
  // messages.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' || text.back() == ' '))
    text.pop_back();
  return text;
}

// What the interrupt handler must find: the tools that run and the files to
// remove. The handler runs on a thread of its own, so both are guarded.
CRITICAL_SECTION registry_lock;
bool registry_ready = false;
std::vector<HANDLE>* children = nullptr;
std::vector<std::string>* temp_paths = nullptr;

void ensure_registry() {
  if (registry_ready) return;
  InitializeCriticalSection(&registry_lock);
  // The lists are never deleted, so they are still there for cleanup that runs late in the
  // program's exit.
  children = new std::vector<HANDLE>;
  temp_paths = new std::vector<std::string>;
  registry_ready = true;
}

class registry_guard {
 public:
  registry_guard() {
    ensure_registry();
    EnterCriticalSection(&registry_lock);
  }
  ~registry_guard() { LeaveCriticalSection(&registry_lock); }
};

// Must run before the handle is closed: the interrupt handler waits on and terminates whatever is
// listed.
void drop_child(HANDLE process) {
  registry_guard guard;
  children->erase(std::remove(children->begin(), children->end(), process), children->end());
}

// A folder stands in the list with a "/" after its name.
void remove_entry(const std::string& entry) {
  if (!entry.empty() && entry.back() == '/')
    RemoveDirectoryW(widen(entry.substr(0, entry.size() - 1)).c_str());
  else
    DeleteFileW(widen(entry).c_str());
}

// Returning FALSE hands other events to the next handler. For the rest the lock is held until the
// process ends, so spawn can add no tool meanwhile, and wait_process, which needs the lock in
// drop_child, cannot close a handle in use here.
BOOL WINAPI on_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  registry_guard guard;
  // The tools in our console have the event too; they get a moment to end
  // by it, then are ended.
  for (HANDLE child : *children)
    if (WaitForSingleObject(child, 2000) != WAIT_OBJECT_0) TerminateProcess(child, STATUS_CONTROL_C_EXIT);
  // Termination is only requested above. A tool that still runs could hold its files open and keep
  // them from being deleted.
  for (HANDLE child : *children) WaitForSingleObject(child, INFINITE);
  // Newest first, so files made inside a temporary folder go before the folder, which can be
  // removed only when empty.
  for (auto it = temp_paths->rbegin(); it != temp_paths->rend(); ++it) remove_entry(*it);
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The colon counts too, so "C:tool" is taken as a path and not searched for.
bool has_folder(const std::string& name) { return name.find_first_of("\\/:") != std::string::npos; }

bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A name without a folder is looked for in our own folder (where the real
// tool lies beside the wrapper installed in its place), then on PATH, never
// in the current folder; ".exe" is added when it has no extension.
std::wstring find_program(const std::string& name) {
  std::wstring wide = widen(name);
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of("\\/");
  // A dot counts only after the last slash: in "my.dir/tool" the dot is at 2 and the slash at 6,
  // so ".exe" is added.
  bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!has_extension) wide += L".exe";
  if (has_folder(name)) return is_file(wide) ? wide : std::wstring();
  wchar_t own[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
  // A length equal to the buffer's size means the path was cut short; our own folder is then
  // skipped.
  if (length > 0 && length < MAX_PATH * 4) {
    std::wstring folder(own, length);
    // Keeps the slash, so the name can be appended directly.
    folder.resize(folder.find_last_of(L"\\/") + 1);
    if (is_file(folder + wide)) return folder + wide;
  }
  // Asked for a size, the call counts the terminator; the second call returns the length without
  // it, and resize cuts it off. Zero means PATH is not set or is empty.
  DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  if (size) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), size));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(start, end - start);
    // An empty entry, as in "a;;b", would leave the bare name, which is looked up in the current
    // folder.
    if (!folder.empty()) {
      if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
      if (is_file(folder + wide)) return folder + wide;
    }
    start = end + 1;
  }
  return {};
}

// Starts argv with the given handles as its standard streams (null: ours);
// `argument0`, when not empty, is the name it sees as its argument 0.
HANDLE spawn(const std::vector<std::string>& argv, HANDLE in, HANDLE out, HANDLE err,
             const std::string& argument0 = {}) {
  std::string shown = argv.empty() ? "" : argv[0];
  std::wstring program = argv.empty() ? std::wstring() : find_program(argv[0]);
  if (program.empty()) {
    std::fprintf(stderr, MSG_NOT_STARTED, message_prefix(), shown.c_str(), error_text(ERROR_FILE_NOT_FOUND).c_str());
    return nullptr;
  }
  std::vector<std::string> seen = argv;
  if (!argument0.empty()) seen[0] = argument0;
  std::wstring line = widen(windows_command_line(seen));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in ? in : GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out ? out : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = err ? err : GetStdHandle(STD_ERROR_HANDLE);
  // Only the three standard handles are passed on.
  HANDLE inherited[3];
  DWORD count = 0;
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (!h || h == INVALID_HANDLE_VALUE || std::find(inherited, inherited + count, h) != inherited + count) continue;
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited[count++] = h;
  }
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buffer(attr_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.data());
  bool have_list = InitializeProcThreadAttributeList(attributes, 1, 0, &attr_size) &&
                   UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                             count * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup_ex{};
  startup_ex.StartupInfo = startup;
  startup_ex.StartupInfo.cb = sizeof startup_ex;
  startup_ex.lpAttributeList = have_list ? attributes : nullptr;
  PROCESS_INFORMATION info{};
  ensure_registry();
  EnterCriticalSection(&registry_lock);
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                           have_list ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr,
                           &startup_ex.StartupInfo, &info);
  DWORD error = GetLastError();
  if (ok) children->push_back(info.hProcess);
  LeaveCriticalSection(&registry_lock);
  if (have_list) DeleteProcThreadAttributeList(attributes);
  if (!ok) {
    std::fprintf(stderr, MSG_NOT_STARTED, message_prefix(), shown.c_str(), error_text(error).c_str());
    return nullptr;
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

tool_status status_of(HANDLE process) {
  // Stands if the exit code cannot be had, so that case does not look like success.
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  tool_status status;
  // A terminated tool is reported this way as well, with the code given to TerminateProcess.
  status.end = tool_status::how::exited;
  status.code = code;
  return status;
}

tool_status wait_process(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  tool_status status = status_of(process);
  // Unlisted first, closed second; the other way round the interrupt handler could meet a closed
  // handle.
  drop_child(process);
  CloseHandle(process);
  return status;
}

// A pipe whose one end (`ours`) stays with us and is not inherited.
bool make_pipe(HANDLE& read_end, HANDLE& write_end) {
  // Both ends start out not inheritable; spawn changes that for the tool's end alone. The size
  // asks for a 1 MiB buffer.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  return CreatePipe(&read_end, &write_end, &attributes, 1 << 20) != 0;
}


}  // namespace

bool tool_process::start(const std::vector<std::string>& argv, options opts) {
  // No path names a pipe's end for the tool to open as a response file.
  if (opts.arguments_pipe) return false;
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  HANDLE err_read = nullptr, err_write = nullptr;
  bool want_out = opts.stdout_pipe || opts.capture;
  if ((opts.stdin_pipe && !make_pipe(in_read, in_write)) || (want_out && !make_pipe(out_read, out_write)) ||
      (opts.capture && !make_pipe(err_read, err_write))) {
    std::fprintf(stderr, MSG_NOT_STARTED, message_prefix(), argv.empty() ? "" : argv[0].c_str(), error_text(GetLastError()).c_str());
    for (HANDLE h : {in_read, in_write, out_read, out_write, err_read, err_write})
      if (h) CloseHandle(h);
    return false;
  }
  std::fflush(nullptr);
  HANDLE process = spawn(argv, in_read, out_write, err_write, opts.shown_name);
  for (HANDLE h : {in_read, out_write, err_write})
    if (h) CloseHandle(h);
  if (!process) {
    for (HANDLE h : {in_write, out_read, err_read})
      if (h) CloseHandle(h);
    return false;
  }
  process_ = reinterpret_cast<intptr_t>(process);
  running_ = true;
  if (in_write) input_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(in_write), 0), "wb");
  if (opts.capture) {
    captured_[0] = reinterpret_cast<intptr_t>(out_read);
    captured_[1] = reinterpret_cast<intptr_t>(err_read);
  } else if (out_read) {
    output_ = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(out_read), _O_RDONLY), "rb");
  }
  return true;
}

namespace {

void read_all(HANDLE from, std::string& into) {
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) into.append(buffer, got);
}

}  // namespace

void tool_process::collect(std::string& out, std::string& err) {
  // Standard error on a thread of its own, so that neither pipe fills up
  // while the other is read.
  HANDLE from_out = reinterpret_cast<HANDLE>(captured_[0]), from_err = reinterpret_cast<HANDLE>(captured_[1]);
  {
    task_threads reader;
    bool apart = captured_[1] != -1 && reader.start([from_err, &err] { read_all(from_err, err); });
    if (captured_[0] != -1) read_all(from_out, out);
    if (captured_[1] != -1 && !apart) read_all(from_err, err);
  }
  close_captured();
}

void tool_process::close_captured() {
  for (intptr_t& h : captured_) {
    if (h != -1) CloseHandle(reinterpret_cast<HANDLE>(h));
    h = -1;
  }
}

tool_status tool_process::wait() {
  close_pipes();
  close_captured();
  if (!running_) return tool_status{};
  running_ = false;
  return wait_process(reinterpret_cast<HANDLE>(process_));
}

// False when the tool was started without an input pipe. The flush sends the text now rather than
// when the buffer fills.
bool tool_process::feed(std::string_view text) {
  return input_ && std::fwrite(text.data(), 1, text.size(), input_) == text.size() && std::fflush(input_) == 0;
}

tool_status tool_process::stop() {
  // Termination is not immediate, so wait still follows. A tool that had already ended keeps its
  // own exit code.
  if (running_) TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
  return wait();
}

tool_status run_tool(const std::vector<std::string>& argv) {
  std::fflush(nullptr);
  HANDLE process = spawn(argv, nullptr, nullptr, nullptr);
  return process ? wait_process(process) : tool_status{};
}

unsigned processor_count() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

struct task_threads::state {
  std::vector<HANDLE> threads;
  // Held by pointer, because each thread keeps the address of its body and that must not move when
  // the vector grows.
  std::vector<std::unique_ptr<std::function<void()>>> bodies;  // live until their threads have ended
};

namespace {
DWORD WINAPI run_task_body(LPVOID body) {
  (*static_cast<std::function<void()>*>(body))();
  return 0;
}
}  // namespace

task_threads::task_threads() : state_(std::make_unique<state>()) {}

// Blocks until the started bodies have returned. state_ is destroyed only after this, so no thread
// loses its body while running.
task_threads::~task_threads() {
  for (HANDLE thread : state_->threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

bool task_threads::start(std::function<void()> body) {
  state_->bodies.push_back(std::make_unique<std::function<void()>>(std::move(body)));
  HANDLE thread = CreateThread(nullptr, 0, run_task_body, state_->bodies.back().get(), 0, nullptr);
  if (!thread) {
    // No thread has the address of this body, so it can go at once.
    state_->bodies.pop_back();
    return false;
  }
  state_->threads.push_back(thread);
  return true;
}

// Counting bytes errs towards refusing: "é" is two bytes but one unit. The lower bound also leaves
// some room below the limit.
bool command_line_fits(const std::vector<std::string>& argv) {
  // The limit is 32,767 UTF-16 units; a UTF-8 byte count is never less.
  return windows_command_line(argv).size() < 32000;
}

// Files are not kept between runs here: a file's record carries no time of
// change that tools cannot set back.
std::string user_cache_home() { return {}; }
// Nothing is kept between links here: the hosts's file system tells no
// stamp that no tool sets back.
std::string make_private_folder(const std::string&) { return "nothing is kept between links on this host"; }
std::optional<file_stamp> own_program_stamp() { return std::nullopt; }
bool link_kept_file(const std::string&, const std::string&) { return false; }
bool link_file(const std::string&, const std::string&) { return false; }
bool write_new_file(const std::string&, std::string_view) { return false; }
bool sync_file(const std::string&) { return false; }
bool sync_folder(const std::string&) { return false; }
bool rename_file(const std::string&, const std::string&) { return false; }
bool remove_file(const std::string&) { return false; }
std::optional<uint64_t> free_space(const std::string&) { return std::nullopt; }
std::vector<kept_file> list_kept_files(const std::string&) { return {}; }

void use_own_descriptor_table() {}

bool name_taken(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Two names of one file, such as hard links, give equal ids. Links are followed.
std::optional<file_id> identify_file(const std::string& path) {
  // Access 0 asks for attributes only, and the backup flag is what lets a folder be opened too.
  HANDLE file = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  BOOL ok = GetFileInformationByHandle(file, &info);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  // The index comes in two halves: high 1 and low 2 give 0x100000002.
  return file_id{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace {

// A file of that name made new and opened for writing. CREATE_NEW refuses
// any name that is taken meanwhile.
std::FILE* open_new_file(const std::string& path, std::string& error) {
  // Sharing deletion lets the interrupt handler delete the file while our stream still has it
  // open.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = path + ": " + error_text(GetLastError());
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY);
  std::FILE* stream = fd >= 0 ? _fdopen(fd, "wb") : nullptr;
  if (!stream) {
    error = path + ": " + std::strerror(errno);
    // Once a descriptor exists it owns the handle, so exactly one of the two is closed. The file
    // just made is then deleted again.
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(file);
    DeleteFileW(widen(path).c_str());
  }
  return stream;
}

}  // namespace

std::FILE* create_temp_file(const std::string& path, std::string& error) {
  registry_guard guard;
  std::FILE* stream = open_new_file(path, error);
  if (stream) temp_paths->push_back(path);
  return stream;
}

// Neither clears the name nor lists it: cleanup knows the file only if the path was listed before,
// as claim_temp_path does.
std::FILE* create_claimed_file(const std::string& path, std::string& error) { return open_new_file(path, error); }

bool claim_temp_path(const std::string& path, std::string& error) {
  // A name that is taken is left as it is.
  if (GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    error = path + ": " + error_text(ERROR_FILE_EXISTS);
    return false;
  }
  registry_guard guard;
  temp_paths->push_back(path);
  return true;
}

void remove_temp_file(const std::string& path) {
  registry_guard guard;
  auto it = std::find(temp_paths->rbegin(), temp_paths->rend(), path);
  // A path that is not listed is left alone on disk.
  if (it == temp_paths->rend()) return;
  DeleteFileW(widen(path).c_str());
  // Turns the reverse iterator into a forward one at the same element. In [a, b, a], a search for
  // a stops at index 2, and index 2 is erased.
  temp_paths->erase(std::next(it).base());
}

bool make_second_name(const std::string& file, const std::string& path, std::string& error) {
  // Symbolic links need a privilege that users seldom have here.
  std::wstring from = widen(file), to = widen(path);
  if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr) || CopyFileW(from.c_str(), to.c_str(), TRUE)) return true;
  error = path + ": " + error_text(GetLastError());
  return false;
}

// As the tools compare names here: without regard to case, "/" as "\\".
int compare_file_names(std::string_view a, std::string_view b) {
  auto key = [](char c) {
    unsigned char u = static_cast<unsigned char>(c == '\\' ? '/' : c);
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
  };
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (key(a[i]) != key(b[i])) return key(a[i]) < key(b[i]) ? -1 : 1;
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

bool create_temp_folder(const std::string& path, std::string& error, bool* taken) {
  if (taken) *taken = false;
  registry_guard guard;
  // Fails where any file or folder stands, a link included.
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (taken) *taken = code == ERROR_ALREADY_EXISTS;
    error = path + ": " + error_text(code);
    return false;
  }
  temp_paths->push_back(path + "/");
  return true;
}

// Without a way to tell a run that is gone, a folder that stands is
// someone's: another name is taken.
bool remove_stale_temp_folder(const std::string&) { return false; }

void remove_temp_folder(const std::string& path) {
  registry_guard guard;
  // The folder and everything named after it that was made in it, at once.
  std::string prefix = path + "/";
  auto inside = [&](const std::string& entry) { return entry.compare(0, prefix.size(), prefix) == 0; };
  std::vector<std::string> kept;
  for (auto it = temp_paths->rbegin(); it != temp_paths->rend(); ++it)
    if (inside(*it) && *it != prefix) remove_entry(*it);
  for (const std::string& entry : *temp_paths)
    if (!inside(entry)) kept.push_back(entry);
  RemoveDirectoryW(widen(path).c_str());
  *temp_paths = std::move(kept);
}

void remove_temp_folder_soon(const std::string& path) { remove_temp_folder(path); }

void remove_all_temp_files() {
  registry_guard guard;
  for (auto it = temp_paths->rbegin(); it != temp_paths->rend(); ++it) remove_entry(*it);
  // A later call or an interrupt then finds nothing to remove.
  temp_paths->clear();
}

void install_interrupt_cleanup() {
  // The lock and lists must exist before the handler can be called on its own thread.
  ensure_registry();
  SetConsoleCtrlHandler(on_interrupt, TRUE);
}

// A console program's closed handles are not reused by the files it opens.
void keep_standard_streams_open() {}

bool standard_stream_closed(int which) {
  static const DWORD handles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (which < 0 || which > 2) return false;
  HANDLE h = GetStdHandle(handles[which]);
  return h == nullptr || h == INVALID_HANDLE_VALUE;
}

void keep_freed_memory() {}
void give_back_freed_memory() {}

struct interrupts_held::state {};
interrupts_held::interrupts_held() : state_(nullptr) {}
interrupts_held::~interrupts_held() {}

// To be called straight after the failing call, before another one replaces the code.
std::string last_error_text() { return error_text(GetLastError()); }

unsigned long process_id() { return GetCurrentProcessId(); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  // argv comes in the process's code page, which may not hold every character. The wide command
  // line is split anew and turned to UTF-8; argv serves only if that fails.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

file_range_source::~file_range_source() {
  // -1 marks that no file is open; it is also the value of INVALID_HANDLE_VALUE.
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool file_range_source::open(const std::string& path, std::string& error) {
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = path + ": " + error_text(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  return true;
}

// Copies size bytes from offset to out, 64 KiB at most at a time: 150000 bytes go as 65536, 65536
// and 18928. If the file ends early it returns false, with the bytes read so far already written.
bool file_range_source::append(std::FILE* out, uint64_t offset, uint64_t size) {
  if (handle_ == -1) return false;
  std::vector<char> buffer(1 << 16);
  while (size > 0) {
    // The position travels with each read, split in two halves: offset 0x100000005 gives Offset 5
    // and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<uint64_t>(size, buffer.size()));
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), want, &n, &at) || n == 0) return false;
    if (std::fwrite(buffer.data(), 1, n, out) != n) return false;
    offset += n;
    size -= n;
  }
  return true;
}

std::string current_folder() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size == 0) return {};
  std::wstring buffer(size, L'\0');
  DWORD length = GetCurrentDirectoryW(size, buffer.data());
  // The first size counts the terminator and this length does not, so length >= size means the
  // folder changed to a longer one in between.
  if (length == 0 || length >= size) return {};
  buffer.resize(length);
  return narrow(buffer.c_str());
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(widen(path).c_str(), widen(mode).c_str());
}

bool mapped_file::open(const std::string& path, std::string& error, bool until_exit) {
  release();
  until_exit_ = until_exit;
  path_ = path;
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = error_text(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(file, &info))
    id_ = file_id{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) {
    error = error_text(GetLastError());
    CloseHandle(file);
    return false;
  }
  if (size.QuadPart == 0) {
    CloseHandle(file);
    return true;
  }
  if (static_cast<uint64_t>(size.QuadPart) > SIZE_MAX) {
    error = "too large to read";
    CloseHandle(file);
    return false;
  }
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  const void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
  if (mapping) CloseHandle(mapping);
  if (view) {
    data_ = static_cast<const char*>(view);
    size_ = static_cast<size_t>(size.QuadPart);
    mapped_ = true;
    CloseHandle(file);
    return true;
  }
  // Where it cannot be mapped, it is read.
  copy_.resize(static_cast<size_t>(size.QuadPart));
  size_t got = 0;
  while (got < copy_.size()) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(copy_.size() - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(file, copy_.data() + got, want, &n, nullptr) || n == 0) {
      error = n == 0 ? "the file ended early" : error_text(GetLastError());
      copy_.clear();
      CloseHandle(file);
      return false;
    }
    got += n;
  }
  CloseHandle(file);
  return true;
}

bool mapped_file::changed() const {
  if (!id_) return false;
  std::optional<file_id> now = identify_file(path_);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!now || !(*now == *id_) || !GetFileAttributesExW(widen(path_).c_str(), GetFileExInfoStandard, &data)) return true;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return size != size_ + copy_.size();
}

// A mapped file cannot be cut short here: nothing to catch.
void on_input_cut_short(const std::vector<std::string>&, const std::string&, const std::string&) {}

void mapped_file::release() {
  if (mapped_ && !until_exit_) UnmapViewOfFile(data_);
  id_.reset();
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
  std::string().swap(copy_);  // its memory too: clear() keeps it
}

void binary_standard_streams() {
  // In text mode, input would stop at a Ctrl-Z byte and lose carriage returns, and output would
  // gain one before each line feed.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

// Uses the same search as spawn, so it names the file that would be started; empty when there is
// none.
std::string program_file(const std::string& name) {
  std::wstring found = find_program(name);
  return found.empty() ? std::string() : narrow(found.c_str());
}

std::string program_path(const std::string& name) { return program_file(name); }

// Tools are installed as files of their own here, not as links.
std::string symbolic_link_target(const std::string&) { return {}; }

scoped_environment::scoped_environment(const std::string& name, const std::string& value) : name_(name) {
  if (const char* before = std::getenv(name.c_str())) {
    had_ = true;
    before_ = before;
  }
  _putenv_s(name.c_str(), value.c_str());
}

scoped_environment::~scoped_environment() { _putenv_s(name_.c_str(), had_ ? before_.c_str() : ""); }

void adopt_folder_files(const std::string& folder) {
  registry_guard guard;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(widen(folder + "/*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    std::string path = folder + "/" + narrow(data.cFileName);
    if (std::find(temp_paths->begin(), temp_paths->end(), path) == temp_paths->end()) temp_paths->push_back(path);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

std::string system_temp_folder() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  std::string folder = length > 0 && length <= MAX_PATH + 1 ? narrow(buffer) : std::string(".");
  while (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

