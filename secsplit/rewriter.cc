#include "secsplit/rewriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>

#include "common/line_reader.h"
#include "common/platform.h"
#include "common/text.h"

namespace {

const char* const MSG_NO_SOURCE = "ERROR: could not open assembler source.\n";
const char* const MSG_NO_OUTPUT = "ERROR: could not open output file.\n";
const char* const MSG_NO_FILE_NAME = "ERROR: no original file name in assembler source.\n";
const char* const MSG_READ_FAILED = "secsplit: could not read assembler source\n";
const char* const MSG_WRITE_FAILED = "secsplit: could not write output file\n";

// A directive name at the start of `text`, followed directly by white space.
bool is_directive(std::string_view text, std::string_view name) {
  return text.size() > name.size() && starts_with(text, name) &&
         is_space(static_cast<unsigned char>(text[name.size()]));
}

// Alignment directives, with whatever fill and maximum operands follow.
bool is_alignment(std::string_view text) {
  for (std::string_view name : {".align", ".p2align", ".balign", ".balignw", ".balignl", ".p2alignw", ".p2alignl"})
    if (is_directive(text, name)) return true;
  return false;
}

// The alignment in bytes that an alignment line asks for; 1 when its
// operand is no plain number.
uint64_t alignment_of(std::string_view text) {
  bool power = starts_with(text, ".p2align");
  std::string_view rest = skip_space(text.substr(text.find_first_of(" \t")));
  uint64_t value = 0;
  size_t i = 0;
  int base = starts_with(rest, "0x") || starts_with(rest, "0X") ? 16 : 10;
  if (base == 16) i = 2;
  size_t first = i;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (digit < 0 || value > (1u << 20)) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  bool plain = i > first && (i == rest.size() || rest[i] == ',' || is_space(static_cast<unsigned char>(rest[i])));
  if (!plain) return 1;
  if (power) return value < 31 ? uint64_t{1} << value : 1;
  return value == 0 ? 1 : value;
}

// Lines that put nothing into any section: empty lines and comments. They
// wait in their place among held alignment lines.
bool is_neutral(std::string_view text) {
  std::string_view t = trim_right(text);
  if (t.empty() || t[0] == '#') return true;
  if (!starts_with(t, "/*")) return false;
  size_t close = t.find("*/", 2);
  return close != std::string_view::npos && close + 2 == t.size();
}

// Directives after which the input is no longer in the section it was in.
bool changes_section(std::string_view text) {
  for (std::string_view name : {".text", ".data", ".bss", ".previous", ".pushsection", ".popsection"})
    if (is_directive(text, name)) return true;
  return false;
}

// What follows a section's name: a third operand after the flags makes it a
// COMDAT section (".section .rdata,\"dr\",one_only,x"), which is no plain
// .rdata to split.
bool is_comdat(std::string_view after_name) {
  std::string_view rest = skip_space(after_name);
  if (!starts_with(rest, ",")) return false;
  rest = skip_space(rest.substr(1));
  if (starts_with(rest, "\"")) {
    size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return false;
    rest = rest.substr(close + 1);
  } else {
    while (!rest.empty() && rest[0] != ',' && !is_space(static_cast<unsigned char>(rest[0]))) rest.remove_prefix(1);
  }
  return starts_with(skip_space(rest), ",");
}

// The start of `text` up to white space, one of `stops`, or the end.
std::string_view name_at(std::string_view text, std::string_view stops) {
  size_t end = 0;
  while (end < text.size() && !is_space(static_cast<unsigned char>(text[end])) &&
         stops.find(text[end]) == std::string_view::npos)
    ++end;
  return text.substr(0, end);
}

// The label of a line of the form L[C]<digits>: (the 32-bit target's
// literals and tables) or .L[C]<digits>: (the 64-bit target's), or an empty
// view.
std::string_view item_label(std::string_view text) {
  size_t i = starts_with(text, ".L") ? 2 : starts_with(text, "L") ? 1 : 0;
  if (i == 0) return {};
  if (i < text.size() && text[i] == 'C') ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i < text.size() && text[i] == ':' ? text.substr(0, i) : std::string_view();
}

// The name of any label line, or an empty view.
std::string_view any_label(std::string_view text) {
  std::string_view name = name_at(text, ":\"");
  return !name.empty() && name.size() < text.size() && text[name.size()] == ':' ? name : std::string_view();
}

bool is_local_label(std::string_view name) {
  return starts_with(name, "L") || starts_with(name, ".L") || (name[0] >= '0' && name[0] <= '9');
}

std::string clean_file_name(std::string_view text) {
  std::string name;
  for (char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '$';
    name += keep ? c : '_';
  }
  return name;
}

// The section that a section line or a section directive names, or an
// empty view.
std::string_view section_named(std::string_view text) {
  if (is_directive(text, ".section")) return name_at(skip_space(text.substr(8)), ",");
  for (std::string_view name : {".text", ".data", ".bss"})
    if (text == name || is_directive(text, name)) return name;
  return {};
}

class rewriter {
 public:
  rewriter(std::FILE* out, const rewrite_options& options)
      : out_(out),
        unchanged_without_file_name_(options.unchanged_without_file_name),
        max_new_(options.max_new_sections) {}

  // Handles one line; false when the run must stop with rewrite_result::no_file_name.
  bool handle(std::string_view line);

  // Writes what is still held at the end of the input.
  void finish() {
    if (output_ == output_section::held_global) write_global();
    release_held();
  }

  bool rewritten() const { return rewritten_; }
  bool unchanged_rest() const { return verbatim_; }
  rewrite_counts counts() const { return {input_names_.size(), created_}; }

 private:
  // Where the output is, compared with the input's plain .rdata.
  enum class output_section { other, held, plain, item, held_global };

  void write_raw(std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }
  // The output catches up with the input's section: a held plain .rdata
  // line goes out before anything that the input has in that section.
  void enter_plain() {
    if (output_ != output_section::held) return;
    write_raw(rdata_line_);
    output_ = output_section::plain;
  }
  // Held lines go out where the input has them.
  void release_held() {
    held_alignment_ = 1;
    if (held_.empty()) return;
    enter_plain();
    write_raw(held_);
    held_.clear();
  }
  // A global's section line, held until its alignment is known.
  void write_global() {
    std::string composed = global_line_;
    insert_name(composed, global_name_end_, global_name_);
    insert_name(composed, global_name_end_, alignment_rank(held_alignment_));
    align_by_item(composed);
    write_raw(composed);
    output_ = output_section::item;
  }
  void write(std::string_view line) {
    release_held();
    write_raw(line);
  }
  void handle_section(std::string_view line, std::string_view text);
  // A label of the form L[C]<digits>: in plain .rdata, its item's own
  // section; false when that needs the file name, which is not known yet.
  bool handle_item_label(std::string_view line, std::string_view label);
  // Any other line: what it does to the current section.
  void handle_other(std::string_view line, std::string_view text);
  void leave_rdata() {
    // What the input put into plain .rdata goes out first, so that the
    // output switches sections exactly where the input does (.previous and
    // .popsection rely on it).
    release_held();
    if (output_ == output_section::held) write_raw(rdata_line_);
    state_ &= ~STATE_RDATA;
    input_in_rdata_ = false;
    output_ = output_section::other;
  }
  // Puts a label that would otherwise land in the wrong section back into
  // the plain .rdata that the input has it in.
  void place_label(std::string_view name);

  // Whether one more item may get a section of its own.
  bool may_split() const { return created_ < max_new_; }

  std::FILE* out_;
  bool unchanged_without_file_name_;
  size_t max_new_;
  size_t created_ = 0;
  std::unordered_set<std::string> input_names_;
  bool verbatim_ = false;  // the rest of the input goes out as it is
  std::string file_name_;
  std::string global_name_;
  std::string held_section_;  // rdata section line waiting for a label
  size_t held_name_end_ = 0;
  // Alignment lines since the last line that put something anywhere, with
  // the empty and comment lines among them, in their order: they belong to
  // the item whose label may come next.
  std::string held_;
  bool alignment_held_ = false;
  uint64_t held_alignment_ = 1;  // the largest that the held alignment lines ask for
  std::string global_line_;      // a global's rdata section line, held
  size_t global_name_end_ = 0;
  unsigned state_ = 0;
  bool after_globl_ = false;
  bool rewritten_ = false;

  bool input_in_rdata_ = false;  // the input's last section line named plain .rdata
  std::string rdata_line_;        // that line as read
  output_section output_ = output_section::other;
  std::string item_global_;  // the global whose rewritten section the output is in
};

bool rewriter::handle(std::string_view line) {
  state_ &= ~STATE_LABEL;
  if (!after_globl_) state_ &= ~STATE_GLOBL;
  after_globl_ = false;

  if (verbatim_) {
    write_raw(line);
    return true;
  }
  std::string_view text = skip_space(line);
  if (std::string_view section = section_named(trim_right(text)); !section.empty()) input_names_.emplace(section);
  if (output_ == output_section::held_global && !is_alignment(text) && !is_neutral(text)) write_global();
  if (is_directive(text, ".file")) {
    std::string_view rest = skip_space(text.substr(5));
    if (starts_with(rest, "\"")) rest.remove_prefix(1);
    file_name_ = clean_file_name(rest.substr(0, rest.find('"')));
    write(line);
  } else if (is_directive(text, ".globl")) {
    global_name_ = name_at(skip_space(text.substr(6)), "");
    state_ = STATE_GLOBL;
    after_globl_ = true;
    // Among held alignment lines it waits with them: it puts nothing into
    // any section.
    if (alignment_held_)
      held_.append(line);
    else
      write(line);
  } else if (is_directive(text, ".section")) {
    handle_section(line, text);
  } else if (std::string_view label = item_label(text); !label.empty()) {
    if (!handle_item_label(line, label)) return false;
  } else if (is_alignment(text)) {
    held_.append(line);
    held_alignment_ = std::max(held_alignment_, alignment_of(text));
    alignment_held_ = true;
  } else if (alignment_held_ && is_neutral(text)) {
    held_.append(line);
  } else {
    handle_other(line, text);
  }
  if (held_.empty()) alignment_held_ = false;
  return true;
}

bool rewriter::handle_item_label(std::string_view line, std::string_view label) {
  state_ |= STATE_LABEL;
  if (state_ != (STATE_RDATA | STATE_LABEL) || !may_split()) {
    place_label(label);
    write(line);
    return true;
  }
  if (file_name_.empty()) {
    if (!unchanged_without_file_name_) return false;
    // The output is where the input is once the held lines are out; from
    // here on both switch sections at the same lines.
    place_label(label);
    write(line);
    verbatim_ = true;
    return true;
  }
  std::string composed = held_section_;
  insert_name(composed, held_name_end_, label);
  insert_name(composed, held_name_end_, file_name_);
  insert_name(composed, held_name_end_, alignment_rank(held_alignment_));
  align_by_item(composed);
  // The item's alignment lines follow its own section line.
  write_raw(composed);
  rewritten_ = true;
  ++created_;
  output_ = output_section::item;
  item_global_.clear();
  write(line);
  return true;
}

void rewriter::handle_other(std::string_view line, std::string_view text) {
  if (changes_section(text)) {
    leave_rdata();
  } else if (std::string_view name = any_label(text); !name.empty()) {
    place_label(name);
  } else if (!is_neutral(text) && input_in_rdata_) {
    // Data without a label of its own stays in plain .rdata.
    enter_plain();
  }
  write(line);
}

void rewriter::handle_section(std::string_view line, std::string_view text) {
  // Alignment asked before a section change stays in the section it was
  // asked in.
  release_held();
  std::string_view rest = skip_space(text.substr(8));
  std::string_view name = name_at(rest, ",");
  size_t name_end = (rest.data() - line.data()) + name.size();
  if (name != ".rdata" || is_comdat(rest.substr(name.size()))) {
    leave_rdata();
    write(line);
    return;
  }
  input_in_rdata_ = true;
  rdata_line_ = line;
  if ((state_ & STATE_GLOBL) && may_split()) {
    // Written once the alignment lines that follow have said how much the
    // item asks for.
    global_line_ = line;
    global_name_end_ = name_end;
    rewritten_ = true;
    ++created_;
    state_ = 0;
    output_ = output_section::held_global;
    item_global_ = global_name_;
  } else {
    state_ |= STATE_RDATA;
    held_section_ = line;
    held_name_end_ = name_end;
    output_ = output_section::held;
  }
}

void rewriter::place_label(std::string_view name) {
  if (!input_in_rdata_) return;
  bool symbol = !is_local_label(name) || name == global_name_;
  if (output_ == output_section::held ||
      (output_ == output_section::item && symbol && name != item_global_)) {
    write_raw(rdata_line_);
    output_ = output_section::plain;
  }
}

}  // namespace

void align_by_item(std::string& line) {
  // The flags are the quoted text after the name's comma.
  size_t open = line.find('"');
  if (open == std::string::npos) return;
  size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return;
  for (size_t i = open + 1; i < close; ++i)
    if (line[i] >= '0' && line[i] <= '9') return;  // an alignment is asked for already
  line.insert(close, "0");
}

std::string alignment_rank(uint64_t alignment) {
  int power = 0;
  while (power < 9 && (uint64_t{1} << (power + 1)) <= alignment) ++power;
  return std::string(1, static_cast<char>('9' - power));
}

void insert_name(std::string& line, size_t pos, std::string_view name) {
  line.insert(pos, name);
  line.insert(pos, "$$");
}

namespace {

// The message without who says it ("ERROR: ", "secsplit: ") and its end,
// then the detail.
std::string reason(const char* message, const std::string& detail) {
  std::string text(std::string_view(message).substr(std::string_view(message).find(": ") + 2));
  while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
  if (!detail.empty()) text.append(": ").append(detail);
  return text;
}

rewrite_result report(rewrite_result result, const char* message, const std::string& detail, std::string* why) {
  if (why)
    *why = reason(message, detail);
  else
    std::fputs(message, stderr);
  return result;
}

// Lines of text held in memory, read as line_reader reads a stream.
class text_lines {
 public:
  explicit text_lines(std::string_view text) : rest_(text) {}
  bool read(std::string_view& line) {
    size_t end = rest_.find('\n');
    end = end == std::string_view::npos ? rest_.size() : end + 1;
    line = rest_.substr(0, end);
    rest_.remove_prefix(end);
    return !line.empty();
  }
  bool failed() const { return false; }

 private:
  std::string_view rest_;
};

template <typename Lines>
rewrite_result rewrite_lines(Lines& lines, std::FILE* out, const rewrite_options& options) {
  rewriter rw(out, options);
  std::string_view line;
  while (lines.read(line)) {
    if (!rw.handle(line)) return report(rewrite_result::no_file_name, MSG_NO_FILE_NAME, "", options.why);
  }
  rw.finish();
  if (options.counts) *options.counts = rw.counts();
  if (lines.failed()) return report(rewrite_result::no_source, MSG_READ_FAILED, std::strerror(errno), options.why);
  if (std::fflush(out) != 0 || std::ferror(out))
    return report(rewrite_result::no_output, MSG_WRITE_FAILED, std::strerror(errno), options.why);
  if (rw.unchanged_rest() && options.why) *options.why = reason(MSG_NO_FILE_NAME, "");
  return rw.rewritten() ? rewrite_result::done : rewrite_result::none;
}

}  // namespace

rewrite_result rewrite_stream(std::FILE* in, std::FILE* out, const rewrite_options& options) {
  line_reader reader(in);
  return rewrite_lines(reader, out, options);
}

rewrite_result rewrite_text(std::string_view in, std::FILE* out, const rewrite_options& options) {
  text_lines lines(in);
  return rewrite_lines(lines, out, options);
}

size_t count_input_sections(std::string_view text) {
  std::unordered_set<std::string_view> names;
  text_lines lines(text);
  std::string_view line;
  while (lines.read(line)) {
    std::string_view section = section_named(trim_right(skip_space(line)));
    if (!section.empty()) names.insert(section);
  }
  return names.size();
}

rewrite_result rewrite_source(const char* source, const char* output, std::string* why, rewrite_counts* counts) {
  std::FILE* in = source ? open_file(source, "rb") : stdin;
  if (!in) return report(rewrite_result::no_source, MSG_NO_SOURCE, source ? std::strerror(errno) : "", why);
  std::string error;
  std::FILE* out = output ? create_temp_file(output, error) : stdout;
  if (!out) {
    if (source) std::fclose(in);
    return report(rewrite_result::no_output, MSG_NO_OUTPUT, error, why);
  }
  rewrite_options options;
  options.why = why;
  options.counts = counts;
  rewrite_result result = rewrite_stream(in, out, options);
  if (source) std::fclose(in);
  if (output && std::fclose(out) != 0 && result == rewrite_result::done)
    result = report(rewrite_result::no_output, MSG_WRITE_FAILED, std::strerror(errno), why);
  if (output && result != rewrite_result::done) remove_temp_file(output);
  return result;
}
