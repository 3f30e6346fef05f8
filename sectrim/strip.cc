#include "sectrim/strip.h"

#include <cstdio>
#include <cstdlib>

#include "common/platform.h"
#include "common/response_file.h"
#include "sectrim/archives.h"
#include "sectrim/decision.h"

namespace {

// One copier run and the temporary files that go with it.
struct copy_job {
  object_file* obj;
  std::vector<std::string> command;  // empty: a member extracted as it is, no copier run
  std::string member_file;      // a member's bytes, for the copier to read; empty: none
  std::string response_file;    // empty: none
  std::string messages;         // the file that the copier's standard error goes into
  file_ptr messages_stream;     // that file, open since it was created
};

// The copier's own messages, in the objects' order whatever the order in
// which the copiers ended; read from the file as it was created.
void pass_on_messages(std::FILE* file) {
  if (!file || !seek_file(file, 0)) return;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) std::fwrite(buffer, 1, got, stderr);
}

// Writes bytes into a new temporary file.
bool write_new_file(const std::string& path, std::string_view bytes, std::string& why) {
  std::string error;
  file_ptr out(create_temp_file(path, error));
  if (!out) {
    why = "could not make the copy " + error;
    return false;
  }
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok) why = "could not write the copy " + path;
  return ok;
}

bool prepare(const sectrim_command_line& cmd, copy_job& job, const object_decision& decision, bool keep_messages,
             std::string& why) {
  object_file* obj = job.obj;
  std::string error;
  if (names_an_input(cmd, obj->stripped_path)) {
    why = "could not make the copy " + obj->stripped_path + ", which names an input";
    return false;
  }
  // A member that loses nothing but must be linked: its bytes as they are.
  if (decision.state == OBJ_UNTOUCHED) return write_new_file(obj->stripped_path, obj->bytes, why);
  std::string input = obj->path;
  if (obj->archive) {
    // The copier reads files: the member's bytes go into one first.
    job.member_file = free_temp_path(cmd, obj->stripped_path + ".-member");
    if (!write_new_file(job.member_file, obj->bytes, why)) return false;
    input = job.member_file;
  }
  if (!claim_temp_path(obj->stripped_path, error)) {
    why = "could not make the copy " + error;
    return false;
  }
  std::vector<std::string> argv{cmd.objcopy_name};
  argv.reserve(2 * decision.removed.size() + decision.unneeded_symbols.size() + 3);
  for (const std::string& name : decision.removed) {
    argv.emplace_back("-R");
    argv.push_back(name);
  }
  for (const std::string& name : decision.unneeded_symbols) argv.push_back("--strip-unneeded-symbol=" + name);
  argv.push_back(input);
  argv.push_back(obj->stripped_path);
  bool rsp = false;
  std::string rsp_path = command_line_fits(argv) ? "" : free_temp_path(cmd, obj->stripped_path + ".-rsp");
  job.command = fit_command_line(argv, rsp_path, rsp, error);
  if (rsp) job.response_file = rsp_path;
  if (job.command.empty()) {
    why = "could not write the response file " + error;
    return false;
  }
  if (!keep_messages) return true;
  std::string messages = free_temp_path(cmd, obj->stripped_path + ".-err");
  job.messages_stream.reset(create_temp_file(messages, error, true));
  if (!job.messages_stream) {
    why = "could not make the file for the copier's messages " + error;
    return false;
  }
  job.messages = messages;
  return true;
}

}  // namespace

bool strip_objects(const sectrim_command_line& cmd, analysis& run, tool_runner& tools, std::string& why) {
  std::vector<object_decision> decisions;
  decisions.reserve(run.objects.size());
  for (object_file* obj : run.objects) decisions.push_back(decide_object(run, *obj));
  // The link as it will run must pull in from the libraries only what it
  // pulled in before; members that must still come are extracted.
  if (!check_pulls(cmd, run, decisions, why)) return false;
  std::vector<std::pair<object_file*, const object_decision*>> copied;
  for (size_t i = 0; i < run.objects.size(); ++i) {
    object_file* obj = run.objects[i];
    obj->state = decisions[i].state == OBJ_UNTOUCHED && obj->extract ? OBJ_STRIPPED : decisions[i].state;
    if (obj->state == OBJ_STRIPPED) copied.emplace_back(obj, &decisions[i]);
  }
  if (!copied.empty()) make_stripped_paths_unique(run.objects, cmd.output_name, input_files(cmd));
  unsigned parallel = job_count();
  size_t copier_runs = 0;
  for (const auto& entry : copied) copier_runs += entry.second->state == OBJ_STRIPPED;
  // Copiers that run one after the other speak in order anyway.
  bool keep_messages = parallel > 1 && copier_runs > 1;
  std::vector<copy_job> jobs;
  bool ok = true;
  for (const auto& [obj, decision] : copied) {
    jobs.push_back({obj, {}, {}, {}, {}, nullptr});
    ok = prepare(cmd, jobs.back(), *decision, keep_messages && decision->state == OBJ_STRIPPED, why);
    if (!ok) break;
  }

  if (ok) {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::FILE*> messages;
    std::vector<size_t> which;  // the job of each command
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].command.empty()) continue;
      commands.push_back(std::move(jobs[i].command));
      messages.push_back(jobs[i].messages_stream.get());
      which.push_back(i);
    }
    std::vector<tool_status> statuses = tools.run_all(commands, parallel, keep_messages ? &messages : nullptr);
    inject_test_fault("copies");
    for (size_t c = 0; c < which.size(); ++c) {
      const copy_job& job = jobs[which[c]];
      if (keep_messages) pass_on_messages(job.messages_stream.get());
      if (!ok) continue;
      const object_file* obj = job.obj;
      if (!statuses[c].ok()) {
        why = cmd.objcopy_name + " failed for " + obj->display_name() + " (" + statuses[c].describe() + ")";
        ok = false;
      } else if (!identify_file(obj->stripped_path)) {
        why = cmd.objcopy_name + " wrote no copy of " + obj->display_name();
        ok = false;
      }
    }
  }
  for (copy_job& job : jobs) {
    job.messages_stream.reset();
    if (!job.response_file.empty()) remove_temp_file(job.response_file);
    if (!job.messages.empty()) remove_temp_file(job.messages);
    if (!job.member_file.empty()) remove_temp_file(job.member_file);
  }
  if (!ok) {
    for (object_file* obj : run.objects) {
      if (obj->state == OBJ_STRIPPED) remove_temp_file(obj->stripped_path);
      obj->state = OBJ_UNTOUCHED;
    }
  }
  return ok;
}
