// Synchronous scans and quarantine commands.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ctl.h"
#include "qvam/amInterface.h"

using ctl::arg_or_null;
using ctl::Args;
using ctl::print_status;

namespace {

std::string utf8(const wxString& text) {
  const wxScopedCharBuffer bytes = text.utf8_str();
  return std::string(bytes.data(), bytes.length());
}

void print_line(const wxString& text) {
  const std::string bytes = utf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::printf("\n");
}

}  // namespace

CTL_COMMAND("sync_manual", "UUID REQUEST",
            "synchronous manual scan (code 5); prints the daemon's answer, or the JSON report of "
            "a failed scan as it is",
            2, 2, [](const Args& a) {
              wxString request = wxString::FromUTF8(a[1]), response;
              qvam_scan_sync_manual(arg_or_null(a, 0), request, response);
              print_line(response);
              return response.empty() ? 1 : 0;
            });
CTL_COMMAND("recommendation_scan", "UUID REQUEST",
            "recommendation scan (code 18); prints the status, then any answer text", 2, 2,
            [](const Args& a) {
              wxString request = wxString::FromUTF8(a[1]), response;
              const int status = qvam_recommendation_scan(arg_or_null(a, 0), request, response);
              const int rc = print_status(status);
              if (!response.empty()) print_line(response);
              return rc;
            });
CTL_COMMAND("scan_sync_error_report", "CODE REQUEST",
            "print the JSON error report of a failed synchronous scan (nothing is sent)", 2, 2,
            [](const Args& a) {
              wxString response;
              const int rc = scan_sync_error_report(std::atoi(a[0].c_str()),
                                                    wxString::FromUTF8(a[1]), response);
              if (rc != 0) return print_status(rc);
              print_line(response);
              return 0;
            });
CTL_COMMAND("delete_quarantinedFile", "UUID FILE",
            "delete a quarantined file (code 49; UUID - for the default); status 0, 404 or 500", 2,
            2, [](const Args& a) {
              return print_status(
                  qvam_delete_quarantinedFile(arg_or_null(a, 0), wxString::FromUTF8(a[1])));
            });
CTL_COMMAND("restore_quarantinedFile", "UUID FILE",
            "restore a quarantined file (code 17; UUID - for the default); status 0, 404 or 500", 2,
            2, [](const Args& a) {
              return print_status(qvam_restore_quarantinedFile(
                  arg_or_null(a, 0), wxString::FromUTF8(a[1]), wxString()));
            });
