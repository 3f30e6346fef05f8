#include "sectrim/driver/strip.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/platform.h"
#include "common/toolname.h"
#include "sectrim/driver/copy_cache.h"
#include "sectrim/format/archive_writer.h"
#include "sectrim/format/coff_writer.h"
#include "sectrim/model/decision.h"
#include "sectrim/model/pull_check.h"

namespace {

// One file to write: an object's copy, or a library's.
struct copy_job {
  object_file* obj = nullptr;  // an object's copy
  size_t index = 0;            // the object's, among the analysis's objects
  library* lib = nullptr;      // a library's copy
  std::string path;
  // For a thin library: the files of the copies of its members, by member.
  std::vector<std::pair<uint32_t, std::string>> member_files;
};

// Writes the pieces into a new file at `path`. Runs of pieces that lie one
// after another in `source` (the bytes of the file `source_path`) go from
// file to file where the host can.
bool write_pieces(const std::string& path, const std::vector<std::string_view>& pieces, std::string& why,
                  std::string_view source = {}, const std::string& source_path = {}) {
  std::string error;
  file_ptr out(create_claimed_file(path, error));
  if (!out) {
    why = "could not make the copy " + error;
    return false;
  }
  // Most copies go out in one write.
  std::setvbuf(out.get(), nullptr, _IOFBF, 1 << 18);
  file_range_source from;
  bool direct = !source.empty() && from.open(source_path, error);
  auto inside = [&](std::string_view piece) {
    return direct && piece.data() >= source.data() && piece.data() + piece.size() <= source.data() + source.size();
  };
  bool ok = true;
  for (size_t i = 0; i < pieces.size() && ok;) {
    if (!inside(pieces[i])) {
      ok = std::fwrite(pieces[i].data(), 1, pieces[i].size(), out.get()) == pieces[i].size();
      ++i;
      continue;
    }
    const char* first = pieces[i].data();
    const char* end = first + pieces[i].size();
    for (++i; i < pieces.size() && inside(pieces[i]) && pieces[i].data() == end; ++i) end += pieces[i].size();
    ok = from.append(out.get(), static_cast<uint64_t>(first - source.data()), static_cast<uint64_t>(end - first));
  }
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok) why = "could not write the copy " + path;
  return ok;
}

bool copy_bytes(const object_file& obj, const object_plan& d, std::string& bytes, std::string& why) {
  std::string error;
  if (write_copy(obj.coff, d.copy, bytes, error)) return true;
  why = "could not write a copy of " + obj.display_name() + ": " + error;
  return false;
}

bool stripped_member(const link_plan& plan, const library& lib, uint32_t m) {
  int32_t loaded = lib.loaded[m];
  return loaded >= 0 && plan.objects[static_cast<size_t>(loaded)].state == object_state::stripped;
}

// What the copies of a library's stripped members define, by member.
using member_uses = std::unordered_map<uint32_t, symbol_use>;

// The index of a library's copy, without the names that went.
void add_index(const link_plan& plan, const library& lib, const member_uses& uses,
               const std::vector<uint32_t>& numbers, ar::archive_builder& builder) {
  for (const ar::index_entry& e : lib.index.index())
    if (!stripped_member(plan, lib, e.member) || still_defines(uses.at(e.member), e.name))
      builder.add_index(e.name, numbers.empty() ? e.member : numbers[e.member]);
}

// A thin library's copy is thin too: it names the files of its members,
// the copies' among them.
bool write_thin_library(const analysis& run, const link_plan& plan, library& lib,
                        const copy_job& job, ar::archive_builder& builder, std::deque<std::string>& copies,
                        std::string& why) {
  size_t count = lib.index.members().size();
  member_uses uses;
  size_t next_file = 0;
  for (uint32_t m = 0; m < count; ++m) {
    std::string_view bytes;
    if (!stripped_member(plan, lib, m)) {
      if (!lib.member_bytes(m, bytes, why)) return false;
      builder.add_member(lib.member_file(m), {}, bytes);
      continue;
    }
    size_t loaded = static_cast<size_t>(lib.loaded[m]);
    std::string& copy = copies.emplace_back();
    if (!copy_bytes(*run.objects[loaded], plan.objects[loaded], copy, why)) return false;
    uses[m] = decided_use(*run.objects[loaded], plan.objects[loaded]);
    // The linker looks for a relative name beside the library.
    const std::string& file = job.member_files[next_file++].second;
    if (!write_pieces(file, {copy}, why)) return false;
    builder.add_member(absolute_path(file), {}, copy);
  }
  add_index(plan, lib, uses, {}, builder);
  return true;
}

// The key of a library's copy kept between links, when it may be kept.
std::optional<copy_key> key_of_copy(const link_plan& plan, const library& lib,
                                    const copy_cache& cache) {
  if (lib.index.thin() || !lib.file.stamp()) return std::nullopt;
  std::optional<copy_key> key =
      cache.key_for(*lib.file.stamp(), lib.index.bytes().substr(0, lib.index.members_begin()));
  if (!key) return std::nullopt;
  for (uint32_t m = 0; m < lib.loaded.size(); ++m)
    if (stripped_member(plan, lib, m)) key->member(m, plan.objects[static_cast<size_t>(lib.loaded[m])].copy);
  return key;
}

// A library's trimmed copy: every member in its place, those that lose
// something as their copies, the index without the names that went. What
// does not change goes over as it stands, unread.
bool write_library(const analysis& run, const link_plan& plan, library& lib,
                   const copy_job& job, const copy_cache& cache, std::optional<copy_key>& kept, std::string& why) {
  std::optional<copy_key> key = key_of_copy(plan, lib, cache);
  if (key && cache.fetch(*key, job.path)) return true;
  ar::archive_builder builder;
  builder.set_thin(lib.index.thin());
  std::deque<std::string> copies;  // the builder keeps views of them
  if (lib.index.thin()) {
    if (!write_thin_library(run, plan, lib, job, builder, copies, why)) return false;
  } else {
    size_t count = lib.index.members().size();
    member_uses uses;
    std::vector<std::pair<uint32_t, std::string_view>> replaced;
    for (uint32_t m = 0; m < count; ++m) {
      if (!stripped_member(plan, lib, m)) continue;
      size_t loaded = static_cast<size_t>(lib.loaded[m]);
      if (!copy_bytes(*run.objects[loaded], plan.objects[loaded], copies.emplace_back(), why)) return false;
      uses[m] = decided_use(*run.objects[loaded], plan.objects[loaded]);
      replaced.emplace_back(m, copies.back());
    }
    // The members keep their headers, which name them through the
    // library's own long-name table.
    builder.keep_long_names(lib.index.long_names());
    std::vector<uint32_t> numbers;
    std::string error;
    if (!ar::copy_members(lib.index, replaced, builder, numbers, error)) {
      why = "could not write a copy of " + lib.path + ": " + error;
      return false;
    }
    add_index(plan, lib, uses, numbers, builder);
  }
  std::string error;
  if (!builder.finish(error)) {
    why = "could not write a copy of " + lib.path + ": " + error;
    return false;
  }
  if (!write_pieces(job.path, builder.pieces(), why, lib.file.bytes(), lib.path)) return false;
  if (key && cache.keep(*key, job.path, builder.pieces())) kept = key;
  return true;
}

bool write_object(const object_file& obj, const object_plan& d, const std::string& path, std::string& why) {
  std::string bytes;
  if (!copy_bytes(obj, d, bytes, why)) return false;
  return write_pieces(path, {bytes}, why);
}

// The run's folder, beside the output: "<output>.-trim", or the first
// "<output>.-<n>-trim" where nothing stands (a folder that a killed run
// left is removed first). Named so that the linker takes no copy's name for
// an option.
bool make_folder(const sectrim_command_line& cmd, copy_folder& copies, std::string& why) {
  std::string error;
  std::string head = cmd.output_name;
  if (!head.empty() && (head[0] == '-' || head[0] == '@')) head = "./" + head;
  for (unsigned n = 1; n < 1000; ++n) {
    std::string wanted = head + ".-" + (n == 1 ? "" : std::to_string(n) + "-") + "trim";
    std::string path = free_temp_path(cmd, wanted);
    if (path != wanted) continue;
    bool taken = false;
    if (create_temp_folder(path, error, &taken) ||
        (taken && remove_stale_temp_folder(path) && create_temp_folder(path, error, &taken))) {
      copies.path = path;
      return true;
    }
    if (!taken) break;
  }
  std::string folder = head.substr(0, head.size() - base_name(head).size());
  if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  why = "could not make a folder for the copies in " + (folder.empty() ? std::string(".") : folder) + ": " +
        error.substr(error.rfind(": ") + 2);
  return false;
}

// A place for a copy of `name`, its subfolders made and the name claimed.
bool place_one(copy_places& places, std::string_view name, std::string& path, std::string& why) {
  std::vector<std::string> subfolders;
  std::string error;
  path = places.place(name, subfolders);
  for (const std::string& subfolder : subfolders) {
    if (!create_temp_folder(subfolder, error)) {
      why = "could not make a folder for the copies: " + error;
      return false;
    }
  }
  if (!claim_temp_path(path, error)) {
    why = "could not make the copy " + error;
    return false;
  }
  return true;
}

constexpr size_t SPREAD_FROM = 256;
constexpr unsigned SPREAD_FOLDERS = 64;

// Where each copy goes; for a thin library also the copies of its members.
bool place_copies(const link_plan& plan, copy_folder& copies, std::vector<copy_job>& jobs,
                  std::string& why) {
  // Many copies go into folders of their own, so that the threads that write
  // them side by side do not wait on one folder.
  copy_places places(copies.path, jobs.size() > SPREAD_FROM ? SPREAD_FOLDERS : 0);
  interrupts_held claiming;  // thousands of names claimed in a row
  for (copy_job& job : jobs) {
    if (job.path.empty() && !place_one(places, job.obj ? job.obj->path : job.lib->path, job.path, why))
      return false;
    if (!job.lib || !job.lib->index.thin()) continue;
    for (uint32_t m = 0; m < job.lib->loaded.size(); ++m) {
      if (!stripped_member(plan, *job.lib, m)) continue;
      job.member_files.emplace_back(m, std::string());
      if (!place_one(places, job.lib->index.members()[m].name, job.member_files.back().second, why)) return false;
    }
  }
  return true;
}

// Both linkers lay out the import data, and with it the import directory
// (the order in which the DLLs load), sorted by the names of the files that
// hold it, a member by its library's name and its own. A copy under another
// name would move its DLL: when any file of import data is copied, each of
// them goes under a name in the run's folder that sorts among them as its
// own name did, those that stay as they are under a second name.
struct import_file {
  std::string key;  // the name the linker sorts it by
  library* lib = nullptr;
  object_file* obj = nullptr;
};

std::vector<import_file> import_files(const analysis& run) {
  std::vector<import_file> out;
  for (const auto& lib : run.libraries.files) {
    bool imports = false;
    for (int32_t loaded : lib->loaded)
      imports = imports || loaded == library::IMPORT || (loaded >= 0 && run.objects[static_cast<size_t>(loaded)]->imports);
    if (imports) out.push_back({lib->path, lib.get(), nullptr});
  }
  for (object_file* obj : run.objects)
    if (!obj->lib && obj->imports) out.push_back({obj->path, nullptr, obj});
  return out;
}

// The import directory entries of the link, in the order the linker lays
// them out when each file of import data has the name `key_of` gives it:
// GNU ld by that name, then by the member's own, as the host compares file
// names; lld by "<name>/<member>", byte by byte.
std::vector<const object_file*> import_directory(const analysis& run, const link_plan& plan,
                                                 bool trimmed, const linker_traits& linker,
                                                 const std::function<std::string(const library&)>& key_of) {
  std::vector<std::pair<std::string, const object_file*>> entries;
  for (size_t i = 0; i < run.objects.size(); ++i) {
    const object_file* obj = run.objects[i];
    if (!obj->lib || !obj->import_descriptor || (trimmed && plan.objects[i].state == object_state::dropped)) continue;
    entries.emplace_back(key_of(*obj->lib), obj);
  }
  std::stable_sort(entries.begin(), entries.end(), [&linker](const auto& a, const auto& b) {
    if (!linker.sorts_imports_by_file_names) return a.first + "/" + a.second->member < b.first + "/" + b.second->member;
    int c = compare_file_names(a.first, b.first);
    return c != 0 ? c < 0 : compare_file_names(a.second->member, b.second->member) < 0;
  });
  std::vector<const object_file*> out;
  for (const auto& entry : entries) out.push_back(entry.second);
  return out;
}

// Where the files of import data go when one of them is copied; the jobs
// of those copied get their places. `named`: the libraries and objects
// that stay as they are under a second name, with it.
bool place_import_files(const sectrim_command_line& cmd, const analysis& run, std::vector<copy_job>& jobs,
                        copy_folder& copies, std::vector<std::pair<import_file, std::string>>& named,
                        std::string& why) {
  std::vector<import_file> files = import_files(run);
  auto job_of = [&jobs](const import_file& f) -> copy_job* {
    for (copy_job& job : jobs)
      if ((f.lib && job.lib == f.lib) || (f.obj && job.obj == f.obj)) return &job;
    return nullptr;
  };
  if (std::none_of(files.begin(), files.end(), [&](const import_file& f) { return job_of(f) != nullptr; })) return true;
  bool by_file_names = cmd.link.linker().sorts_imports_by_file_names;
  auto before = [by_file_names](const std::string& a, const std::string& b) {
    return by_file_names ? compare_file_names(a, b) < 0 : a < b;
  };
  std::stable_sort(files.begin(), files.end(), [&](const import_file& a, const import_file& b) { return before(a.key, b.key); });
  size_t width = std::to_string(files.size()).size(), rank = 0;
  std::string folder, error;
  for (size_t i = 0; i < files.size(); ++i) {
    const import_file& f = files[i];
    if (i == 0 || before(files[i - 1].key, f.key)) {
      std::string number = std::to_string(++rank);
      folder = copies.path + "/i" + std::string(width - number.size(), '0') + number;
      if (!create_temp_folder(folder, error)) {
        why = "could not make a folder for the copies: " + error;
        return false;
      }
    }
    std::string path = folder + "/" + std::string(base_name(f.key));
    copy_job* job = job_of(f);
    if (job && f.lib && f.lib->index.thin()) {
      // Its members' copies would sort under other names.
      why = "the trimmed link would load the DLLs of the thin library " + f.key + " in another order";
      return false;
    }
    if (!claim_temp_path(path, error)) {
      why = "could not make the copy " + error;
      return false;
    }
    if (job) {
      job->path = path;
    } else if (make_second_name(f.key, path, error)) {
      named.emplace_back(f, path);
    } else {
      why = "could not give " + f.key + " a name beside the copies: " + error;
      return false;
    }
  }
  return true;
}

// Whether GNU ld lays out the import directory of the trimmed link, with
// the copies' names, as that of the plain link, but for what goes.
bool same_import_directory(const analysis& run, const link_plan& plan, const linker_traits& linker,
                           const std::vector<copy_job>& jobs,
                           const std::vector<std::pair<import_file, std::string>>& named) {
  std::unordered_map<const library*, std::string> renamed;
  for (const copy_job& job : jobs)
    if (job.lib) renamed[job.lib] = job.path;
  for (const auto& [file, path] : named)
    if (file.lib) renamed[file.lib] = path;
  auto plain_name = [](const library& lib) { return lib.path; };
  auto trimmed_name = [&renamed](const library& lib) {
    auto it = renamed.find(&lib);
    return it == renamed.end() ? lib.path : it->second;
  };
  std::vector<const object_file*> expected;
  for (const object_file* obj : import_directory(run, plan, false, linker, plain_name))
    if (plan.state(*obj) != object_state::dropped) expected.push_back(obj);
  return import_directory(run, plan, true, linker, trimmed_name) == expected;
}

// The files to write: objects of the command line through their copies,
// members through their library's copy.
std::vector<copy_job> jobs_of(const analysis& run, const link_plan& plan) {
  std::vector<copy_job> jobs;
  std::unordered_set<library*> trimmed;
  for (size_t i = 0; i < run.objects.size(); ++i) {
    object_file* obj = run.objects[i];
    if (plan.objects[i].state != object_state::stripped) continue;
    if (!obj->lib)
      jobs.push_back({obj, i, nullptr, {}, {}});
    else if (trimmed.insert(obj->lib).second)
      jobs.push_back({nullptr, 0, obj->lib, {}, {}});
  }
  return jobs;
}

// Writes every copy, several at once; the library copies that may be kept
// between links are kept. False, with the first failure, when one could not
// be written.
bool write_copies(const analysis& run, const link_plan& plan, const std::vector<copy_job>& jobs, copy_folder& copies,
                  std::string& why) {
  copies.cache = copy_cache::for_user();
  const copy_cache& cache = copies.cache;
  std::vector<std::optional<copy_key>> kept(jobs.size());
  std::vector<std::string> failures(jobs.size());
  unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, jobs.size() / 4)));
  run_in_parallel(parts, [&](unsigned part) {
    for (size_t i = part; i < jobs.size(); i += parts) {
      const copy_job& job = jobs[i];
      bool written = job.obj ? write_object(*job.obj, plan.objects[job.index], job.path, failures[i])
                             : write_library(run, plan, *job.lib, job, cache, kept[i], failures[i]);
      if (!written && failures[i].empty())
        failures[i] = (job.obj ? job.obj->display_name() : job.lib->path) + ": its copy could not be written";
    }
  });
  bool any_kept = false;
  for (const std::optional<copy_key>& key : kept) {
    if (key) copies.kept.push_back(*key);
    any_kept = any_kept || key;
  }
  if (any_kept) cache.trim();
  inject_test_fault("copies");
  for (const std::string& failure : failures) {
    if (failure.empty()) continue;
    why = failure;
    return false;
  }
  return true;
}

// The names the linker finds the files under: the copies', and the second
// names of the files of import data that stay as they are.
void record_paths(const std::vector<copy_job>& jobs, const std::vector<std::pair<import_file, std::string>>& named,
                  link_plan& plan) {
  for (const copy_job& job : jobs) {
    if (job.obj) plan.object_paths[job.obj] = job.path;
    if (job.lib) plan.library_paths[job.lib] = job.path;
  }
  for (const auto& [file, path] : named) {
    if (file.lib) plan.library_paths[file.lib] = path;
    if (file.obj) plan.object_paths[file.obj] = path;
  }
}

}  // namespace

void unkeep_copies(copy_folder& copies) {
  for (const copy_key& key : copies.kept) copies.cache.drop(key);
  copies.kept.clear();
}

void remove_copies(copy_folder& copies, bool soon) {
  // The folder with all that was made in it, at once.
  if (!copies.path.empty()) (soon ? remove_temp_folder_soon : remove_temp_folder)(copies.path);
  copies = copy_folder{};
}

bool strip_objects(const sectrim_command_line& cmd, analysis& run, link_plan& plan, copy_folder& copies,
                   std::string& why) {
  if (!settle_pulls(cmd.link, run, plan, why)) return false;
  std::vector<copy_job> jobs = jobs_of(run, plan);
  if (jobs.empty()) return true;
  std::vector<std::pair<import_file, std::string>> named;
  bool ok = make_folder(cmd, copies, why) && place_import_files(cmd, run, jobs, copies, named, why) &&
            place_copies(plan, copies, jobs, why);
  if (ok && !same_import_directory(run, plan, cmd.link.linker(), jobs, named)) {
    why = "the trimmed link would load the DLLs in another order";
    ok = false;
  }
  ok = ok && write_copies(run, plan, jobs, copies, why);
  if (!ok) {
    remove_copies(copies);
    return false;
  }
  record_paths(jobs, named, plan);
  return true;
}
