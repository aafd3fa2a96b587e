/* A client vendor's program built against the installed libzolta-handoff, through nothing but the package's
 * public header: it hands an update over to the installer as an old client does, then quits.
 *
 *   handoff-consumer INSTALLER BUNDLE PERMIT_PARENT REPORT [PACKAGE]
 *
 * Once the installer has been started it writes "folder=<permit folder>" and "installer=<pid>" lines to
 * REPORT. Exit status 0 once the installer has answered, 3 when it did not answer in time, 4 when it ended
 * without answering (its exit status is printed), 1 on failure. */
#include <stdio.h>
#include <unistd.h>

#include <zolta-handoff.h>

static int report(const char* path, const zolta_handoff* handoff) {
  FILE* file = fopen(path, "w");
  if (file == NULL) return -1;
  fprintf(file, "folder=%s\ninstaller=%ld\n", zolta_handoff_folder(handoff),
          (long)zolta_handoff_installer_pid(handoff));
  return fclose(file);
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s INSTALLER BUNDLE PERMIT_PARENT REPORT [PACKAGE]\n", argv[0]);
    return 2;
  }
  zolta_handoff* handoff = zolta_handoff_new();
  if (handoff == NULL) return 1;
  zolta_handoff_status status = zolta_handoff_create_permit(handoff, argv[3]);
  if (status == ZOLTA_HANDOFF_OK && argc == 6) status = zolta_handoff_place_payload(handoff, argv[5], NULL);
  if (status == ZOLTA_HANDOFF_OK) status = zolta_handoff_start_installer(handoff, argv[1], argv[2], getpid());
  if (status == ZOLTA_HANDOFF_OK && report(argv[4], handoff) != 0) {
    perror(argv[4]);
    zolta_handoff_withdraw(handoff);
    status = ZOLTA_HANDOFF_SYSTEM_ERROR;
  }
  if (status == ZOLTA_HANDOFF_OK) status = zolta_handoff_wait_ready(handoff, 60000);
  if (status != ZOLTA_HANDOFF_OK) fprintf(stderr, "hand-off failed: %s\n", zolta_handoff_error(handoff));
  if (status == ZOLTA_HANDOFF_INSTALLER_EXITED)
    fprintf(stderr, "installer exit status: %d\n", zolta_handoff_installer_status(handoff));
  /* A real client saves the user's work here and quits; the installer takes over once it has gone. */
  zolta_handoff_free(handoff);
  switch (status) {
    case ZOLTA_HANDOFF_OK:
      return 0;
    case ZOLTA_HANDOFF_TIMED_OUT:
      return 3;
    case ZOLTA_HANDOFF_INSTALLER_EXITED:
      return 4;
    default:
      return 1;
  }
}
