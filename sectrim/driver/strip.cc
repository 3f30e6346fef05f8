#include "sectrim/driver/strip.h"

#include <cstdio>

#include "common/platform.h"
#include "sectrim/model/archives.h"
#include "sectrim/format/coff_writer.h"
#include "sectrim/model/decision.h"

namespace {

// One copy: where it goes, and the file it is written into first, so that
// no copy is ever seen half written.
struct copy_job {
  object_file* obj;
  const object_decision* decision;
  std::string part;  // written here, then renamed into place
};

// Writes one copy into its part file. Runs on a worker thread: it touches
// only its own job.
bool write_one(const copy_job& job, std::string& why) {
  const object_file& obj = *job.obj;
  std::string bytes;
  std::string_view content = obj.bytes;
  if (job.decision->state == OBJ_STRIPPED) {
    copy_plan plan;
    plan.gone = job.decision->gone;
    plan.unneeded = job.decision->unneeded_symbols;
    plan.edits = job.decision->edits;
    std::string error;
    if (!write_copy(obj.coff, plan, bytes, error)) {
      why = "could not write a copy of " + obj.display_name() + ": " + error;
      return false;
    }
    content = bytes;
  }
  std::string error;
  file_ptr out(create_claimed_file(job.part, error));
  if (!out) {
    why = "could not make the copy " + error;
    return false;
  }
  bool ok = std::fwrite(content.data(), 1, content.size(), out.get()) == content.size();
  ok = std::fclose(out.release()) == 0 && ok;
  if (!ok) why = "could not write the copy " + obj.stripped_path;
  return ok;
}

}  // namespace

bool strip_objects(const sectrim_command_line& cmd, analysis& run, std::string& why) {
  std::vector<object_decision> decisions;
  decisions.reserve(run.objects.size());
  for (object_file* obj : run.objects) decisions.push_back(decide_object(run, *obj));
  // The link as it will run must pull in from the libraries only what it
  // pulled in before; members that must still come are extracted.
  if (!check_pulls(cmd, run, decisions, why)) return false;
  std::vector<copy_job> jobs;
  for (size_t i = 0; i < run.objects.size(); ++i) {
    object_file* obj = run.objects[i];
    obj->state = decisions[i].state == OBJ_UNTOUCHED && obj->extract ? OBJ_STRIPPED : decisions[i].state;
    if (obj->state == OBJ_STRIPPED) jobs.push_back({obj, &decisions[i], {}});
  }
  if (jobs.empty()) return true;
  make_stripped_paths_unique(run.objects, cmd.output_name, input_files(cmd));

  // The names are claimed here, on the thread that owns the clean-up; the
  // copies are written on several threads, and renamed into place here.
  bool ok = true;
  std::string error;
  for (copy_job& job : jobs) {
    const std::string& path = job.obj->stripped_path;
    job.part = free_temp_path(cmd, path + ".-part");
    if (names_an_input(cmd, path) || names_an_input(cmd, job.part)) {
      why = "could not make the copy " + path + ", which names an input";
      ok = false;
    } else if (!claim_temp_path(path, error) || !claim_temp_path(job.part, error)) {
      why = "could not make the copy " + error;
      ok = false;
    }
    if (!ok) break;
  }
  if (ok) {
    std::vector<std::string> failures(jobs.size());
    unsigned parts = static_cast<unsigned>(std::min<size_t>(job_count(), std::max<size_t>(1, jobs.size() / 4)));
    run_in_parallel(parts, [&](unsigned part) {
      for (size_t i = part; i < jobs.size(); i += parts)
        if (!write_one(jobs[i], failures[i]) && failures[i].empty()) failures[i] = "?";
    });
    inject_test_fault("copies");
    for (size_t i = 0; i < jobs.size() && ok; ++i) {
      if (!failures[i].empty()) {
        why = failures[i];
        ok = false;
      } else if (!rename_temp_file(jobs[i].part, jobs[i].obj->stripped_path, error)) {
        why = "could not make the copy " + error;
        ok = false;
      }
    }
  }
  for (const copy_job& job : jobs) remove_temp_file(job.part);
  if (!ok) {
    for (object_file* obj : run.objects) {
      if (obj->state == OBJ_STRIPPED) remove_temp_file(obj->stripped_path);
      obj->state = OBJ_UNTOUCHED;
    }
  }
  return ok;
}
