// Runs the real daemon binary against an in-process service, in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/files.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"

namespace quorvel::testing {

using namespace std::chrono_literals;

class DaemonTest : public ::testing::Test {
 protected:
  // A configuration for the daemon: the service at `service`, the bridge at a port
  // where nothing listens, files in the temporary folder. `extra` is appended.
  std::string writeConfig(const std::string& quorvelExtra = "",
                          const std::string& cbridgeExtra = "") {
    std::string text = "[quorvel]\nwebhook_base_url = " + service.baseURL() +
                       "\ncredential_file = " + dir.file("state/credential.json") + "\n" +
                       quorvelExtra + "\n[cbridge]\nbase_url = http://127.0.0.1:9\n" +
                       "rncp_ini = " + dir.file("rncp.ini") + "\n" + cbridgeExtra +
                       "\n[state]\nprogress_file = " + dir.file("state/progress.json") +
                       "\nraw_config_payload_file = " + dir.file("state/raw.json") + "\n";
    return dir.write("daemon.ini", text);
  }

  // `env` is added to the test's environment (an empty value removes a variable).
  std::unique_ptr<ChildProcess> startDaemon(const std::string& configPath,
                                            const std::map<std::string, std::string>& env = {}) {
    return std::make_unique<ChildProcess>(
        QUORVEL_BINARY, std::vector<std::string>{"-config", configPath}, dir.path(), env);
  }

  void answerEnrollment(const std::string& json, int status = 200) {
    service.on("POST", "/webhook/cbridge/enroll",
               [json, status](const httplib::Request&, httplib::Response& res) {
                 res.status = status;
                 res.set_content(json, "application/json");
               });
  }

  TempDir dir;
  TestHttpServer service;
};

}  // namespace quorvel::testing
