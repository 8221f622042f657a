/*
 * A module that takes half a minute to load: its constructor leaves a mark
 * file in the working folder, then sleeps. The frame tests use it to catch
 * the daemon in the middle of its first configuration load.
 */
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void slow_load(void) {
  FILE* mark = fopen("slow_load.started", "w");
  if (mark) fclose(mark);
  sleep(30);
}

__attribute__((visibility("default"))) int tarvex_ordinal_1(void) { return 0; }
