/*
 * Tries out what a start needs without serving: it reads the settings, then loads the certificate
 * pair, and gathers a line for each finding. A settings error does not end the check, so one run
 * can report both faults.
 */
#include "gateway/start_check.h"

#include <asio/ssl/context.hpp>

#include "control/cert.h"
#include "gateway/paths.h"
#include "gateway/runtime.h"

namespace zgw {

std::string settingsErrorText(const std::string& file, const SettingsError& error) {
  const std::string where = error.line == 0 ? file
                                            : file + ", line " + std::to_string(error.line) +
                                                  ", column " + std::to_string(error.column);
  return "Settings file " + where + ": " + error.reason;
}

StartCheck checkStart(const std::string& programDir) {
  StartCheck out;
  const std::string file = programDir + "/settings.xml";
  XMLConfig config;
  if (const auto error = readSettings(file, config)) {
    // A reload's new process finds the first line with the "[ERROR] " prefix and cuts off those 8
    // characters, so a false ok must come with such a line.
    out.ok = false;
    out.lines.push_back("[ERROR] " + settingsErrorText(file, *error));
  } else {
    // A local copy, so the check leaves the process-wide values alone.
    Globals values;
    applySettings(config, values);
    out.lines.push_back("[INFO] Settings file " + file + " read; the controller would listen on " +
                        values.control.address);
  }
  const auto [certPath, keyPath] = controlCertificatePaths(programDir);
  if (!PathExists(certPath) || !PathExists(keyPath)) {
    out.lines.push_back("[INFO] Certificate pair " + certPath + " and " + keyPath +
                        " missing: a start writes a new one");
    // ok stays as the settings left it.
    return out;
  }
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (const auto ec = loadControlTls(tls, certPath, keyPath)) {
    out.ok = false;
    out.lines.push_back("[ERROR] Load x509 key pair error: " + ec.message());
  } else {
    out.lines.push_back("[INFO] Certificate pair " + certPath + " loads");
  }
  return out;
}

}  // namespace zgw
