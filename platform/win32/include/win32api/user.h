/* Message boxes on the interactive desktop. */
#pragma once

#include "types.h"

#define MB_OK 0x00000000UL
#define MB_OKCANCEL 0x00000001UL
#define MB_ABORTRETRYIGNORE 0x00000002UL
#define MB_YESNOCANCEL 0x00000003UL
#define MB_YESNO 0x00000004UL
#define MB_RETRYCANCEL 0x00000005UL
#define MB_TYPEMASK 0x0000000FUL

#define MB_ICONHAND 0x00000010UL
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020UL
#define MB_ICONEXCLAMATION 0x00000030UL
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040UL
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0UL

#define MB_DEFBUTTON1 0x00000000UL
#define MB_DEFBUTTON2 0x00000100UL
#define MB_DEFBUTTON3 0x00000200UL
#define MB_APPLMODAL 0x00000000UL
#define MB_SYSTEMMODAL 0x00001000UL
#define MB_TASKMODAL 0x00002000UL
#define MB_SETFOREGROUND 0x00010000UL
#define MB_DEFAULT_DESKTOP_ONLY 0x00020000UL
#define MB_TOPMOST 0x00040000UL
#define MB_RIGHT 0x00080000UL
#define MB_RTLREADING 0x00100000UL
/* Shown on the interactive user's desktop even from a service that has no desktop of its own;
 * the owner window must then be null. */
#define MB_SERVICE_NOTIFICATION 0x00200000UL

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

WIN32API_BEGIN

/* Returns only once the operator has dismissed the box: the button chosen, or 0 on failure. */
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

WIN32API_END
