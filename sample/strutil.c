#include "sample.h"

/* A switch over many cases: a jump table in read-only data. */
const char *weekday(int day) {
  switch (day) {
    case 0: return "Monday";
    case 1: return "Tuesday";
    case 2: return "Wednesday";
    case 3: return "Thursday";
    case 4: return "Friday";
    case 5: return "Saturday";
    case 6: return "Sunday";
    default: return "Someday";
  }
}

const char *greeting(void) { return "Hello from the sample program"; }

/* Nothing calls this; its literal is found nowhere else. */
const char *farewell(void) { return "UNUSED-LITERAL: goodbye from the sample"; }
