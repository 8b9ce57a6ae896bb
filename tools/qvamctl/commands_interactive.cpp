// Synchronous scans and quarantine commands.

#include <climits>

#include "amInterface.h"
#include "ctl.h"

using ctl::arg_or_null;
using ctl::Args;
using ctl::print_status;
using ctl::print_text;
using ctl::utf8_arg;

CTL_COMMAND("sync_manual", "qvam_scan_sync_manual", "UUID REQUEST", "run a synchronous manual scan",
            QvAmRqHdr::sync_manual, "body: REQUEST as UTF-8, no NUL.",
            "The daemon's answer text, or the plug-in's JSON error report (errorCode 247: the "
            "daemon is down or answered a non-zero status; 255: it answered no text) (JSON: "
            "response); exit status 1 only when there is no text at all.",
            2, 2, [](const Args& a) {
              wxString request = utf8_arg(a, 1, "REQUEST"), response;
              qvam_scan_sync_manual(arg_or_null(a, 0), request, response);
              return print_text(response, "response");
            });
CTL_COMMAND("recommendation_scan", "qvam_recommendation_scan", "UUID REQUEST",
            "ask the daemon for a scan recommendation", QvAmRqHdr::reco_scan,
            "body: REQUEST as UTF-8, no NUL.",
            "status N (the daemon's status, -1 when the exchange failed), then the answer text "
            "if one came, whatever the status (JSON: response).",
            2, 2, [](const Args& a) {
              wxString request = utf8_arg(a, 1, "REQUEST"), response;
              const int rc =
                  print_status(qvam_recommendation_scan(arg_or_null(a, 0), request, response));
              if (!response.empty()) ctl::value("response", ctl::utf8(response));
              return rc;
            });
CTL_COMMAND("scan_sync_error_report", "scan_sync_error_report", "CODE REQUEST",
            "print the JSON error report that a failed synchronous scan answers with", 0,
            "Nothing is sent. The report copies \"batchID\" and \"traceID\" from REQUEST when it "
            "is a JSON object holding them.",
            "The report {errorCode, numOfFileScanned, numOfFileInfected, batchID, traceID, "
            "infectedFiles} (JSON: response); status -1 and exit status 1 for an empty REQUEST.",
            2, 2, [](const Args& a) {
              const int code = static_cast<int>(ctl::signed_arg(a, 0, "CODE", INT_MIN, INT_MAX));
              wxString response;
              const int rc = scan_sync_error_report(code, utf8_arg(a, 1, "REQUEST"), response);
              if (rc != 0) return print_status(rc);
              return print_text(response, "response");
            });
CTL_COMMAND("delete_quarantinedFile", "qvam_delete_quarantinedFile", "UUID FILE",
            "delete a quarantined file", QvAmRqHdr::quarantine_delete,
            "body: FILE as UTF-8, no NUL.",
            "status 0 (deleted), 404 (not in the quarantine) or 500 (any other daemon status, or "
            "the exchange failed); exit status 1 unless 0.",
            2, 2, [](const Args& a) {
              return print_status(
                  qvam_delete_quarantinedFile(arg_or_null(a, 0), utf8_arg(a, 1, "FILE")));
            });
CTL_COMMAND("restore_quarantinedFile", "qvam_restore_quarantinedFile", "UUID FILE [UNUSED]",
            "restore a quarantined file", QvAmRqHdr::quarantine_restore,
            "body: FILE as UTF-8, no NUL. The third argument is never sent.",
            "status 0 (restored), 404 (not in the quarantine) or 500 (any other daemon status, "
            "or the exchange failed); exit status 1 unless 0.",
            2, 3, [](const Args& a) {
              const wxString unused = a.size() > 2 ? utf8_arg(a, 2, "UNUSED") : wxString();
              return print_status(
                  qvam_restore_quarantinedFile(arg_or_null(a, 0), utf8_arg(a, 1, "FILE"), unused));
            });
