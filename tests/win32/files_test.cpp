// Files over the I/O manager: opens, overlapped and synchronous requests, their results, and
// cancellation, called as a program calls them.
#include <gtest/gtest.h>

#include <cstring>

#include "machine.h"
#include "test_device.h"
#include "win32api/windows.h"

namespace {

using win32_test::ReleaseHeldRead;

class Files : public win32_test::Win32Machine {
 protected:
  void SetUp() override {
    Win32Machine::SetUp();
    device_ = win32_test::CreateTestDevice();
  }
  // The flags choose the mode: with FILE_FLAG_OVERLAPPED a request may return while pending, with
  // 0 the call itself waits.
  HANDLE Open(DWORD flags) {
    return CreateFileW(u"\\\\.\\w32dev", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       flags, nullptr);
  }
  win32_test::TestDevice device_;
};

TEST_F(Files, AnOverlappedReadPendsUntilTheDriverCompletesIt) {
  HANDLE file = Open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Manual reset matters as well: the event stays set after the successful wait below, so the
  // waiting GetOverlappedResult that follows cannot block on an event already consumed.
  HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: the read must reset it
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;
  char buffer[8] = {};
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_EQ(overlapped.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  DWORD transferred = 99;
  // With FALSE for the wait argument the call reports the state at once; a pending request gives
  // ERROR_IO_INCOMPLETE instead of blocking.
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));

  // The driver completes the read with four bytes and no terminator. The comparison as a string
  // works because the 8-byte buffer was zeroed.
  ASSERT_TRUE(ReleaseHeldRead({'d', 'a', 't', 'a'}));
  EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetOverlappedResult(file, &overlapped, &transferred, TRUE));
  EXPECT_EQ(transferred, 4u);
  EXPECT_EQ(std::string(buffer), "data");
  CloseHandle(event);
  EXPECT_TRUE(CloseHandle(file));
  const auto majors = win32_test::SeenMajors();
  // Guards the index below. Closing the last handle sends cleanup first and then close, so these
  // are the last two requests the driver saw.
  ASSERT_GE(majors.size(), 3u);
  EXPECT_EQ(majors[majors.size() - 2], IRP_MJ_CLEANUP);
  EXPECT_EQ(majors.back(), IRP_MJ_CLOSE);
}

TEST_F(Files, CancelIoEndsThePendingReadAsAborted) {
  HANDLE file = Open(FILE_FLAG_OVERLAPPED);
  // No event is given, so hEvent stays null and the wait for the result falls back to the file
  // handle.
  OVERLAPPED overlapped = {};
  char buffer[8];
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, &overlapped));
  // CancelIo covers requests issued by the calling thread, so the read and the cancel must stay on
  // the same thread.
  EXPECT_TRUE(CancelIo(file));
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(file, &overlapped, &transferred, TRUE));  // on the file itself
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // The driver must have let go of the read too; an aborted result alone would not show that.
  EXPECT_EQ(win32_test::HeldReads(), 0u);
  CloseHandle(file);
}

TEST_F(Files, ASynchronousHandleWaitsInTheCall) {
  HANDLE file = Open(0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char answer[8] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(file, CTL_CODE(0x22, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr,
                              0, answer, sizeof answer, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(std::string(answer), "pong");
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  EXPECT_EQ(written, 3u);
  // A read pends in the driver: the call returns once another thread has it completed.
  std::thread releaser([] {
    while (win32_test::HeldReads() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop has seen the read arrive, so there is one to release. It must happen on this
    // thread, because the main thread is still inside ReadFile.
    ReleaseHeldRead({'x', 'y'});
  });
  char buffer[8] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, nullptr));
  releaser.join();
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::string(buffer), "xy");
  CloseHandle(file);
}

TEST_F(Files, OpenAndRequestFailuresCarryTheTranslatedError) {
  EXPECT_EQ(CreateFileW(u"\\\\.\\nosuchdevice", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Only the creation disposition is wrong here: 0 is none of the defined values, which start at
  // CREATE_NEW, 1. The device name is the one that opens elsewhere in these tests.
  EXPECT_EQ(CreateFileW(u"\\\\.\\w32dev", GENERIC_READ, 0, nullptr, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE file = Open(FILE_FLAG_OVERLAPPED);
  char buffer[4];
  EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, nullptr, nullptr));  // overlapped needs one
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A valid handle of another kind, so the error concerns the object's type and not a handle that
  // does not exist.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(ReadFile(event, buffer, sizeof buffer, nullptr, nullptr));  // not a file
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
  CloseHandle(file);
}

}  // namespace
