#ifndef ZOLTA_HANDOFF_H
#define ZOLTA_HANDOFF_H

/* The client's half of the update hand-off to the Zolta installer, with a C interface so that a client in
 * any language can call it (C and C++ directly, script runtimes through their FFI).
 *
 *   zolta_handoff* h = zolta_handoff_new();
 *   zolta_handoff_create_permit(h, "/tmp");          private folder 0700, permit file 0600 with the token
 *   zolta_handoff_place_payload(h, package, NULL);   optional: a prepared .zip or .dmg beside the permit
 *   zolta_handoff_start_installer(h, installer, bundle, getpid());
 *   zolta_handoff_wait_ready(h, 60000);              the installer's answer, "<permit>.ready"
 *   ... save the user's work and quit; the installer consumes the files once the client has gone.
 *   zolta_handoff_free(h);
 *
 * To call the update off before quitting, zolta_handoff_withdraw() deletes the permit; the installer's next
 * check then stops. zolta_handoff_remove_folder() removes what is left once the hand-off is over.
 *
 * Every call that can fail returns a status; the text of the last failure stays readable through
 * zolta_handoff_error() until the next call on the same handle. A handle is not safe to share between
 * threads without a lock; distinct handles are independent. */

#include <sys/types.h>

#if defined(ZOLTA_HANDOFF_BUILDING)
#define ZOLTA_HANDOFF_API __attribute__((visibility("default")))
#else
#define ZOLTA_HANDOFF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zolta_handoff zolta_handoff;

typedef enum zolta_handoff_status {
  ZOLTA_HANDOFF_OK = 0,
  ZOLTA_HANDOFF_INVALID_ARGUMENT = 1, /* a null or malformed argument, or a call out of order */
  ZOLTA_HANDOFF_SYSTEM_ERROR = 2,     /* the system refused (the message names the file and the reason) */
  ZOLTA_HANDOFF_TIMED_OUT = 3,        /* no answer from the installer within the time given */
  ZOLTA_HANDOFF_NO_MEMORY = 4,
  ZOLTA_HANDOFF_INSTALLER_EXITED = 5, /* the installer ended before it answered (since ZOLTA_HANDOFF_2) */
  ZOLTA_HANDOFF_NO_PROBATION = 6,     /* nothing waits for a confirmation (since ZOLTA_HANDOFF_3) */
  ZOLTA_HANDOFF_REFUSED = 7           /* the installer refused the confirmation (since ZOLTA_HANDOFF_3) */
} zolta_handoff_status;

/* Exit statuses of the installer of its own, as zolta_handoff_installer_status() reports them (since
 * ZOLTA_HANDOFF_3; 0 is a finished update, other values are failures to start, see the installer's log):
 * ROLLED_BACK: the new version did not confirm that it was healthy in time (it ended, or was stopped); the
 *   installer put the previous version back, relaunched it, and remembers the release as failed.
 * RELEASE_REFUSED: the release this installer carries failed on this computer before; the installer refused
 *   it at once, without downloading or touching anything. A client should not offer it again. */
#define ZOLTA_HANDOFF_INSTALLER_ROLLED_BACK 20
#define ZOLTA_HANDOFF_INSTALLER_RELEASE_REFUSED 21

/* A new handle holding no permit yet; NULL only when memory runs out. */
ZOLTA_HANDOFF_API zolta_handoff* zolta_handoff_new(void);

/* Releases the handle. Files on disk stay: the installer may still need them. NULL is allowed. */
ZOLTA_HANDOFF_API void zolta_handoff_free(zolta_handoff* handoff);

/* Makes a new private folder (0700) below `parent_folder` holding the permit file (0600, exactly the 36
 * lower-case characters of a new random token, no line end). Both are made without following links and
 * never over an existing file. Once per handle. */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_create_permit(zolta_handoff* handoff,
                                                                   const char* parent_folder);

/* Copies `package` beside the permit as `name` (a plain file name ending in ".zip" or ".dmg"; NULL takes
 * the package's own name). The installer is then told to install it instead of downloading. */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_place_payload(zolta_handoff* handoff,
                                                                   const char* package, const char* name);

/* Starts `installer` in its own session, standard streams on /dev/null and every other descriptor of the
 * client closed (inheritable or not: nothing the client holds open, a locked profile say, stays held by the
 * installer once the client has quit), with the hand-off options for the client bundle `target` and the
 * client's process `client_pid`:
 *   --update-target T --wait-pid PID --update-permit P --update-token UUID [--prepared-payload F] */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_start_installer(zolta_handoff* handoff,
                                                                     const char* installer,
                                                                     const char* target, pid_t client_pid);

/* Waits until "<permit>.ready" holds exactly the token, at most `timeout_ms` milliseconds; LONG_MAX waits
 * as long as it takes. Returns ZOLTA_HANDOFF_INSTALLER_EXITED within moments once the installer started by
 * this handle has ended without answering (no display, a refused command line: its log in
 * ~/.local/state/<installer identifier>/installer.log says why); the library then collects the installer's
 * exit status, which zolta_handoff_installer_status() returns. */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_wait_ready(zolta_handoff* handoff, long timeout_ms);

/* Withdraws the hand-off by deleting the permit; a permit already gone is not an error. */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_withdraw(zolta_handoff* handoff);

/* Removes the permit folder and everything left in it. */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_remove_folder(zolta_handoff* handoff);

/* What the handle holds; NULL before the permit exists (or, for the payload, when none was placed). The
 * strings live as long as the handle. */
ZOLTA_HANDOFF_API const char* zolta_handoff_folder(const zolta_handoff* handoff);
ZOLTA_HANDOFF_API const char* zolta_handoff_permit(const zolta_handoff* handoff);
ZOLTA_HANDOFF_API const char* zolta_handoff_token(const zolta_handoff* handoff);
ZOLTA_HANDOFF_API const char* zolta_handoff_ready_file(const zolta_handoff* handoff);
ZOLTA_HANDOFF_API const char* zolta_handoff_payload(const zolta_handoff* handoff);
/* The installer's process id once started, otherwise 0. */
ZOLTA_HANDOFF_API pid_t zolta_handoff_installer_pid(const zolta_handoff* handoff);
/* Once zolta_handoff_wait_ready() has returned ZOLTA_HANDOFF_INSTALLER_EXITED: the installer's exit status
 * (0 to 255), or 128 + N when signal N ended it. -1 before that, and when the client collected the status
 * itself (waitpid of its own, SIGCHLD ignored). Since ZOLTA_HANDOFF_2. */
ZOLTA_HANDOFF_API int zolta_handoff_installer_status(const zolta_handoff* handoff);

/* For the relaunched client, once it is really up (its window shown, its state loaded): tells the installer
 * that started it that the new version is healthy. A new version whose Info.plist declares
 * ZoltaProbationSeconds (an integer from 5 to 600) must call it within that many seconds of its start, or the
 * installer stops it and puts the previous version back. Returns ZOLTA_HANDOFF_OK once the installer took
 * the confirmation; ZOLTA_HANDOFF_NO_PROBATION when no installer waits for this process (no probation was
 * declared, the client was not started by an installer, or the probation is over): harmless, call it on
 * every start; ZOLTA_HANDOFF_REFUSED when the installer waits for another process (only the process it
 * started may confirm); ZOLTA_HANDOFF_SYSTEM_ERROR when the installer could not be reached or did not answer
 * within 10 seconds. Needs no handle and is safe from any thread. Since ZOLTA_HANDOFF_3. */
ZOLTA_HANDOFF_API zolta_handoff_status zolta_handoff_confirm_healthy(void);

/* For a client at its start: when the installer relaunched this process after it put this version back in
 * place of a new version that failed its probation, why that version failed, in English for the client's
 * log and support (e.g. "ended before confirming (signal 11 (SIGSEGV))", "no confirmation within 30 s,
 * stopped by SIGTERM"); the installer also remembers that release and refuses it if handed off again. NULL
 * for every other start. The text lives as long as the process's environment is unchanged. Since
 * ZOLTA_HANDOFF_4. */
ZOLTA_HANDOFF_API const char* zolta_handoff_rollback_cause(void);

/* The message of the handle's last failed call, "" after a success; never NULL. */
ZOLTA_HANDOFF_API const char* zolta_handoff_error(const zolta_handoff* handoff);

/* A fixed description of a status, for callers without a handle. */
ZOLTA_HANDOFF_API const char* zolta_handoff_status_text(zolta_handoff_status status);

#ifdef __cplusplus
}
#endif

#endif
