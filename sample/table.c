/*
 * Holds constant tables of eight ints and folds them, paired by index, into one number.
 */
#include "sample.h"

static const int weights[8] = {3, 1, 4, 1, 5, 9, 2, 6};
static const int unused_weights[8] = {27, 18, 28, 18, 28, 45, 90, 45};

const int primes[8] = {2, 3, 5, 7, 11, 13, 17, 19};
const int unused_squares[8] = {1000001, 1000004, 1000009, 1000016, 1000025, 1000036, 1000049, 1000064};

/* 6 + 3 + 20 + 7 + 55 + 117 + 34 + 114 = 356. */
int table_sum(void) {
  int sum = 0;
  for (int i = 0; i < 8; i++) sum += primes[i] * weights[i];
  return sum;
}

/* Nothing calls this. */
int table_product(void) {
  int product = 1;
  for (int i = 0; i < 8; i++) product *= unused_weights[i] + unused_squares[i];
  return product;
}
