#include "sectrim/strip.h"

#include <cstdio>
#include <cstdlib>

#include "common/platform.h"
#include "common/response_file.h"
#include "sectrim/decision.h"

namespace {

// One copier run and the temporary files that go with it.
struct copy_job {
  object_file* obj;
  std::vector<std::string> command;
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

bool prepare(const sectrim_command_line& cmd, copy_job& job, const object_decision& decision, bool keep_messages,
             std::string& why) {
  object_file* obj = job.obj;
  std::string error;
  if (names_an_input(cmd, obj->stripped_path)) {
    why = "could not make the copy " + obj->stripped_path + ", which names an input";
    return false;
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
  argv.push_back(obj->path);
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

bool strip_objects(const sectrim_command_line& cmd, const analysis& run, tool_runner& tools, std::string& why) {
  std::vector<std::pair<object_file*, object_decision>> stripped;
  for (object_file* obj : cmd.object_list) {
    object_decision decision = decide_object(run, *obj);
    obj->state = decision.state;
    if (decision.state == OBJ_STRIPPED) stripped.emplace_back(obj, std::move(decision));
  }
  if (!stripped.empty()) make_stripped_paths_unique(cmd.object_list, cmd.output_name, input_files(cmd));
  unsigned parallel = job_count();
  // Copiers that run one after the other speak in order anyway.
  bool keep_messages = parallel > 1 && stripped.size() > 1;
  std::vector<copy_job> jobs;
  bool ok = true;
  for (const auto& [obj, decision] : stripped) {
    jobs.push_back({obj, {}, {}, {}, nullptr});
    ok = prepare(cmd, jobs.back(), decision, keep_messages, why);
    if (!ok) break;
  }

  if (ok) {
    std::vector<std::vector<std::string>> commands;
    std::vector<std::FILE*> messages;
    for (copy_job& job : jobs) {
      commands.push_back(std::move(job.command));
      messages.push_back(job.messages_stream.get());
    }
    std::vector<tool_status> statuses = tools.run_all(commands, parallel, keep_messages ? &messages : nullptr);
    inject_test_fault("copies");
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (keep_messages) pass_on_messages(jobs[i].messages_stream.get());
      if (!ok) continue;
      const object_file* obj = jobs[i].obj;
      if (!statuses[i].ok()) {
        why = cmd.objcopy_name + " failed for " + obj->path + " (" + statuses[i].describe() + ")";
        ok = false;
      } else if (!identify_file(obj->stripped_path)) {
        why = cmd.objcopy_name + " wrote no copy of " + obj->path;
        ok = false;
      }
    }
  }
  for (copy_job& job : jobs) {
    job.messages_stream.reset();
    if (!job.response_file.empty()) remove_temp_file(job.response_file);
    if (!job.messages.empty()) remove_temp_file(job.messages);
  }
  if (!ok) {
    for (object_file* obj : cmd.object_list) {
      if (obj->state == OBJ_STRIPPED) remove_temp_file(obj->stripped_path);
      obj->state = OBJ_UNTOUCHED;
    }
  }
  return ok;
}
