// The check after the decisions: the linker's walk over the link as it will
// run (copies in the places of the objects, each library that loses
// something as a trimmed copy of itself) must pull in the members of the
// plain link, but for those that lose everything, in the same order, and
// nothing else. Where it would not, the analysis keeps what makes it so: the
// definition that a member was pulled in for, and the reference in the
// object that asked for it first.
#pragma once

#include <string>
#include <vector>

#include "sectrim/model/analysis.h"
#include "sectrim/model/decision.h"
#include "sectrim/model/link_inputs.h"

// Decides every object and member (the plan's objects), checks the walk and mends what it must
// (marking more and deciding again). False, with the reason, when the walk
// cannot be made to come out as the plain one.
bool settle_pulls(const link_inputs& inputs, analysis& run, link_plan& plan, std::string& why);
