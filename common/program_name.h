// The name that messages of our own begin with ("sectrim: ..."), so that a
// user reading the compiler's output knows who speaks.
#pragma once

// Set once by each program's entry; empty until then.
void set_program_name(const char* name);

// "<name>: " when a name is set, else nothing.
const char* message_prefix();
