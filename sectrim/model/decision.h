// What becomes of one object in the link, decided from the analysis alone.
#pragma once

#include <string>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/link_plan.h"
#include "sectrim/model/object_file.h"

// Untouched when nothing of the object is to go; dropped when nothing of it
// is reached and it holds nothing else that the link may need (for a
// library member: when nothing of it is reached); stripped otherwise.
// `anchors`: the undefined names it must keep asking for.
object_plan decide_object(const analysis& run, const object_file& obj, std::vector<std::string> anchors = {});

// What the object gives the link and asks of it as its plan leaves it.
symbol_use decided_use(const object_file& obj, const object_plan& plan);
