/*
 * Prints results of the sample's functions; the exit status is gcd(argc * 12, 18), so 6 without
 * arguments.
 */
#include <stdio.h>

#include "sample.h"

int main(int argc, char **argv) {
  (void)argv;
  printf("%s\n", greeting());
  printf("gcd(84, 36) = %d\n", gcd(84, 36));
  for (int i = 0; i < 10; i++) printf("%d ", fib(i));
  printf("\n");
  for (int day = 0; day < 8; day++) printf("%s ", weekday(day + argc - 1));
  printf("\n");
  printf("primes[3] = %d, sum = %d\n", primes[3], table_sum());
  return gcd(argc * 12, 18);
}
