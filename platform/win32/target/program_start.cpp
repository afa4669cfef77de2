/* What the C run time gives a program on the target, for a program image that links none: the
 * process's entry, which calls the program's wmain and ends the process with its result, and
 * the four memory routines the compiler and the program call. The stand-in calls wmain itself
 * and takes these from the host's C library; this file is linked into target images only. */
#include "win32api/windows.h"

extern "C" int wmain(int ArgumentCount, WCHAR **Arguments);

/* kernel32's, used by the start-up only (the stand-in's processes start and end otherwise). */
extern "C" LPWSTR WINAPI GetCommandLineW(void);
extern "C" __attribute__((noreturn)) void WINAPI ExitProcess(UINT uExitCode);

extern "C" {

/* The compiler would turn these loops into calls of themselves. */
#pragma GCC optimize("no-tree-loop-distribute-patterns")

void *memset(void *Destination, int Value, size_t Count) {
  unsigned char *To = static_cast<unsigned char *>(Destination);
  while (Count-- != 0) *To++ = static_cast<unsigned char>(Value);
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Count) {
  unsigned char *To = static_cast<unsigned char *>(Destination);
  const unsigned char *From = static_cast<const unsigned char *>(Source);
  while (Count-- != 0) *To++ = *From++;
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Count) {
  unsigned char *To = static_cast<unsigned char *>(Destination);
  const unsigned char *From = static_cast<const unsigned char *>(Source);
  if (To < From) {
    while (Count-- != 0) *To++ = *From++;
  } else {
    while (Count-- != 0) To[Count] = From[Count];
  }
  return Destination;
}

int memcmp(const void *First, const void *Second, size_t Count) {
  const unsigned char *A = static_cast<const unsigned char *>(First);
  const unsigned char *B = static_cast<const unsigned char *>(Second);
  for (; Count != 0; --Count, ++A, ++B) {
    if (*A != *B) return *A < *B ? -1 : 1;
  }
  return 0;
}

/* The program's arguments are not parsed: the service takes none, and it gets the one its
 * image name would be, as the whole command line. */
void WINAPI ProgramStart(void) {
  WCHAR *Arguments[2] = {GetCommandLineW(), NULL};
  ExitProcess(static_cast<UINT>(wmain(1, Arguments)));
}

}  // extern "C"
