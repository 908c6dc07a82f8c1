/* The fixtures' application: writes the path it runs from to
   $RECORD_DIR/<pid> (whole, under its final name) and waits to be ended. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* dir = getenv("RECORD_DIR");
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (dir && n > 0) {
    exe[n] = 0;
    char path[PATH_MAX], temporary[PATH_MAX];
    snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
    snprintf(temporary, sizeof temporary, "%s/.%d", dir, (int)getpid());
    FILE* f = fopen(temporary, "w");
    if (f) {
      fputs(exe, f);
      fclose(f);
      rename(temporary, path);
    }
  }
  for (;;) pause();
}
