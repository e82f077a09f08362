/*
 * Drives the service-control API against a real test daemon: records are created, queried, changed
 * and deleted, and the daemon is started, sent controls it may refuse, and stopped. Before each
 * test the fixture copies the built nb_test_service into the temp root and creates the NB_TEST_SVC
 * record. The daemon appends each control its handler receives to the file named by
 * NB_TEST_SERVICE_LOG, which Controls() reads back. Environment flags make the daemon accept an
 * ordinary stop, hang in stop-pending or fail its initialisation, and TearDown kills any daemon
 * still running. The last tests cover pid-file handling when root controls a service, and the
 * systemd unit writer.
 */
#include "common/service_control.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/machine_root.h"
#include "common/registry.h"
#include "support/temp_root.h"

namespace nb {
namespace {

// Looked up below in lower case as well, to show that names compare without regard to case.
constexpr const char* kName = "NB_TEST_SVC";

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon reads these flags from the environment it starts with, so every test clears all
    // of them and sets only what it needs.
    for (const char* v : {"NB_TEST_SERVICE_ACCEPT_STOP", "NB_TEST_SERVICE_STOP_HANG",
                          "NB_TEST_SERVICE_FAIL_INIT"}) {
      ::unsetenv(v);
    }
    log_ = root_.Host("controls.log");
    ::setenv("NB_TEST_SERVICE_LOG", log_.c_str(), 1);
    const std::string program = root_.Host("opt/NBWSS3/nb_test_service");
    std::filesystem::create_directories(root_.Host("opt/NBWSS3"));
    std::filesystem::copy_file(test::BuiltProgram("tests/nb_test_service"), program);
    ServiceConfig c;
    // The image path is given as seen from the host root, and the copy above sits at that same
    // path under root_ through Host.
    c.image_path = "/opt/NBWSS3/nb_test_service";
    c.display_name = "Test service";
    ASSERT_EQ(ServiceCreate(kName, c), 1);
  }
  void TearDown() override {
    // Never leave a daemon behind, whatever the test did.
    if (pid_t pid = ServiceProcessId(kName); pid > 0) ::kill(pid, SIGKILL);
  }
  std::string Controls() { return test::ReadFile(log_); }

  test::TempRoot root_;
  std::string log_;
};

TEST_F(ServiceControlTest, RecordsBehaveLikeServices) {
  EXPECT_EQ(ServiceExists(kName), 1);
  EXPECT_EQ(ServiceExists("nb_test_svc"), 1) << "names compare without regard to case";
  // A missing record is reported as 2, while 0 marks a failed call, as with the duplicate create.
  EXPECT_EQ(ServiceExists("NO_SUCH_SERVICE"), 2);
  EXPECT_EQ(ServiceCreate(kName, ServiceConfig{}), 0) << "a second create must fail";

  ServiceConfig c;
  ASSERT_EQ(ServiceQueryConfig(kName, &c), 1);
  EXPECT_EQ(c.image_path, "/opt/NBWSS3/nb_test_service");
  // The query fills the whole config, so changing one field and writing it back keeps the image
  // path.
  c.description = "changed";
  ASSERT_EQ(ServiceChangeConfig(kName, c), 1);
  ASSERT_EQ(ServiceQueryConfig(kName, &c), 1);
  EXPECT_EQ(c.description, "changed");

  EXPECT_EQ(StopAndDeleteService("NO_SUCH_SERVICE", 1000, 133), kServiceDone)
      << "deleting a service that does not exist succeeds";
  EXPECT_EQ(ServiceDeleteRecord(kName), 1);
  EXPECT_EQ(ServiceExists(kName), 2);
  // With the record deleted, a start attempt reports kServiceError.
  EXPECT_EQ(StartServiceAndWait(kName, 1000), kServiceError);
}

TEST_F(ServiceControlTest, StartsRefusesOrdinaryStopAndStopsOnItsOwnCode) {
  ASSERT_EQ(StartServiceAndWait(kName, 5000), kServiceDone);
  ServiceStatus st{};
  ASSERT_EQ(ServiceQueryStatus(kName, &st), 1);
  EXPECT_EQ(st.current_state, SERVICE_RUNNING);
  EXPECT_GT(ServiceProcessId(kName), 0);
  EXPECT_EQ(StartServiceAndWait(kName, 5000), kServiceDone) << "already running counts as done";

  // The test daemon does not accept SERVICE_CONTROL_STOP by default, so that control is turned
  // away and never logged. User code 130 is delivered and leaves the service running.
  EXPECT_EQ(ServiceSendControl(kName, SERVICE_CONTROL_STOP, &st), kErrorCannotAcceptControl);
  EXPECT_EQ(ServiceSendControl(kName, 130, &st), kNoError);
  EXPECT_EQ(st.current_state, SERVICE_RUNNING);

  // 133 is the daemon's own stop code. The call sends it and waits up to 5000 ms for the stopped
  // state.
  EXPECT_EQ(ControlServiceAndWait(kName, 5000, 0, 133), kServiceDone);
  ASSERT_EQ(ServiceQueryStatus(kName, &st), 1);
  EXPECT_EQ(st.current_state, SERVICE_STOPPED);
  EXPECT_EQ(Controls(), "control 130\ncontrol 133\n") << "the refused stop never reached the handler";

  // Already stopped: done at once, no control is sent.
  EXPECT_EQ(ControlServiceAndWait(kName, 5000, 0, 133), kServiceDone);
  // The log is unchanged, which shows that no control was sent to the stopped service.
  EXPECT_EQ(Controls(), "control 130\ncontrol 133\n");
}

// An ordinary stop is the service's to refuse: the refusal is the answer,
// the process lives on. nbsc stop says so; with a service that accepts stop
// it stops it.
TEST_F(ServiceControlTest, RefusedOrdinaryStopIsReportedAndTheServiceLives) {
  ASSERT_EQ(StartServiceAndWait(kName, 5000), kServiceDone);
  const pid_t pid = ServiceProcessId(kName);
  ASSERT_GT(pid, 0);
  // A refusal has its own result, distinct from done and from timed out.
  EXPECT_EQ(ControlServiceAndWait(kName, 5000, 0, SERVICE_CONTROL_STOP), kServiceRefused);
  std::string out;
  // nbsc stop exits 1 on a refusal and must print "refused" but not "done".
  EXPECT_EQ(test::RunCommand(test::BuiltProgram("tools/nbsc") + " stop " + kName + " 2>&1", &out), 1);
  EXPECT_NE(out.find("refused"), std::string::npos) << out;
  EXPECT_EQ(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(ServiceProcessId(kName), pid) << "the refusing service was left running";
  EXPECT_EQ(::kill(pid, 0), 0);
  ServiceStatus st{};
  ASSERT_EQ(ServiceQueryStatus(kName, &st), 1);
  EXPECT_EQ(st.current_state, SERVICE_RUNNING);
  EXPECT_EQ(Controls(), "") << "the refused stop never reached the handler";
  ASSERT_EQ(ControlServiceAndWait(kName, 5000, 0, 133), kServiceDone) << "its own code still stops it";

  ::setenv("NB_TEST_SERVICE_ACCEPT_STOP", "1", 1);
  // With stop accepted, the same nbsc stop exits 0. The log keeps the earlier 133 and adds control
  // 1, the form in which the stop reaches the handler.
  ASSERT_EQ(StartServiceAndWait(kName, 5000), kServiceDone);
  ASSERT_EQ(test::RunCommand(test::BuiltProgram("tools/nbsc") + " stop " + kName + " 2>&1", &out), 0)
      << out;
  // A process id of 0 shows the daemon is gone.
  EXPECT_EQ(ServiceProcessId(kName), 0);
  EXPECT_EQ(Controls(), "control 133\ncontrol 1\n");
}

TEST_F(ServiceControlTest, StopPendingLongerThanTheTimeoutGivesThree) {
  ::setenv("NB_TEST_SERVICE_STOP_HANG", "1", 1);
  ASSERT_EQ(StartServiceAndWait(kName, 5000), kServiceDone);
  auto t0 = std::chrono::steady_clock::now();
  // The daemon hangs in stop-pending, so the wait uses its full 600 ms and reports a timeout. The
  // 550 to 3000 ms bounds check that it waited about that long and no much longer.
  EXPECT_EQ(ControlServiceAndWait(kName, 600, 0, 133), kServiceTimedOut);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 550);
  EXPECT_LT(ms, 3000);
  // Stop-pending: a second control call only waits.
  EXPECT_EQ(ControlServiceAndWait(kName, 200, 0, 133), kServiceTimedOut);
}

TEST_F(ServiceControlTest, SigtermReachesTheHandlerAsShutdown) {
  ASSERT_EQ(StartServiceAndWait(kName, 5000), kServiceDone);
  pid_t pid = ServiceProcessId(kName);
  ASSERT_GT(pid, 0);
  // SIGTERM must reach the handler as control 5 and stop the service.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ServiceStatus st{};
  // Polls every 10 ms for up to about 3 s, stopping early once the state is stopped or the query
  // fails.
  for (int i = 0; i < 300 && ServiceQueryStatus(kName, &st) == 1 && st.current_state != SERVICE_STOPPED; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st.current_state, SERVICE_STOPPED);
  EXPECT_EQ(Controls(), "control 5\n");
}

TEST_F(ServiceControlTest, KilledServiceIsStoppedAndStartsAgain) {
  ASSERT_EQ(StartServiceAndWait(kName, 5000), kServiceDone);
  pid_t pid = ServiceProcessId(kName);
  // SIGKILL bypasses the handler, yet the status must still turn to stopped, and a new start must
  // succeed with a different process.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ServiceStatus st{};
  for (int i = 0; i < 300 && ServiceQueryStatus(kName, &st) == 1 && st.current_state != SERVICE_STOPPED; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(st.current_state, SERVICE_STOPPED);
  EXPECT_EQ(StartServiceAndWait(kName, 5000), kServiceDone) << "a stale endpoint must not block a new start";
  EXPECT_NE(ServiceProcessId(kName), pid);
  EXPECT_EQ(ControlServiceAndWait(kName, 5000, 0, 133), kServiceDone);
}

TEST_F(ServiceControlTest, FailedInitialisationEndsStoppedWithResultTwo) {
  ::setenv("NB_TEST_SERVICE_FAIL_INIT", "1", 1);
  // A daemon that fails its initialisation makes the start call end with kServiceWrongState.
  EXPECT_EQ(StartServiceAndWait(kName, 5000), kServiceWrongState);
}

// Runs `script` with sh as the web host's worker user; its exit status.
int AsWorker(const std::string& script) {
  // setpriv takes on www-data's uid and gid and clears supplementary groups, so the script has
  // only the worker's rights. The script is wrapped in single quotes, so it must not contain any
  // itself.
  return test::RunCommand("setpriv --reuid=www-data --regid=www-data --clear-groups sh -c '" + script +
                          "' 2>&1");
}

// The worker user must never steer root's service control to another
// process. The victim is a harmless root process; each case plants a pid
// file naming it the way an attacker (or a reused pid) could, then root
// stops the service with its own code, as `nbsc control <name> 133` does.
TEST_F(ServiceControlTest, ControlNeverSignalsAProcessAPlantedPidFileNames) {
  // Root is needed to chown the run folder and to switch to the worker with setpriv.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (::getpwnam("www-data") == nullptr) GTEST_SKIP() << "no www-data user";
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);  // the worker must reach the run folder
  const std::string run = ServiceRunDir();
  const std::string services = ServiceStateDir();
  // The pid file sits in the services state folder, named after the service.
  const std::string pid_file = services + "/" + kName + ".pid";
  struct Case {
    const char* what;
    bool by_worker;           // the script runs as the worker in a run folder the worker owns
    const char* script;       // %S = services folder, %P = pid file, %V = victim pid
  } cases[] = {
      {"services folder replaced by the worker's own", true,
       "mv %S %S.old && mkdir %S && echo %V > %P"},
      {"services folder replaced by a link to the worker's folder", true,
       "mv %S %S.old && mkdir %S.evil && echo %V > %S.evil/NB_TEST_SVC.pid && ln -s %S.evil %S"},
      {"root's own pid file names a reused pid", false, "echo %V > %P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh run folder, so files and links left by one case do not carry
    // into the next.
    std::filesystem::remove_all(run);
    ASSERT_EQ(MakeDirs(services), 1);
    // The child stays alive for 60 s unless signalled; waitpid with WNOHANG returning 0 afterwards
    // shows it survived the control.
    pid_t victim = ::fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string script = c.script;
    for (auto [key, value] : {std::pair<std::string, std::string>{"%S", services}, {"%P", pid_file},
                              {"%V", std::to_string(victim)}}) {
      // The search resumes after the inserted value, so a value that contains a key is not
      // expanded again.
      for (size_t at = script.find(key); at != std::string::npos; at = script.find(key, at + value.size())) {
        script.replace(at, key.size(), value);
      }
    }
    if (c.by_worker) {
      // What the web host used to do: hand root's run folder to its workers.
      struct passwd* pw = ::getpwnam("www-data");
      // Giving the worker the run folder lets its script rename and replace the services folder
      // inside it.
      ASSERT_EQ(::chown(run.c_str(), pw->pw_uid, pw->pw_gid), 0);
      ASSERT_EQ(AsWorker(script), 0) << script;
    } else {
      ASSERT_EQ(test::RunCommand(script), 0) << script;
    }
    // The service was never started in this test, so the control must end as done without
    // signalling the process the pid file names.
    EXPECT_EQ(ControlServiceAndWait(kName, 2000, 0, 133), kServiceDone);
    EXPECT_EQ(ServiceProcessId(kName), 0);
    EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0) << "the innocent process was killed";
    struct stat st {};
    ASSERT_EQ(::lstat(services.c_str(), &st), 0);
    // Whatever the script left there, the services folder must end up as a real directory owned by
    // root, with no group or other write bit.
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0)
        << "root's services folder is root's again";
    ASSERT_EQ(::lstat(run.c_str(), &st), 0);
    // The run folder's owner must be back to root as well.
    EXPECT_EQ(st.st_uid, 0u);
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
  }
}

TEST(ServiceUnit, WrittenOnlyWhereSystemdRuns) {
  test::TempRoot root;
  // Without run/systemd/system under the temp root, systemd counts as absent and the writer
  // returns 2.
  EXPECT_EQ(WriteSystemdUnit("NMB_KTFS", "/opt/NBWSS3/nbsc"), 2);
  std::filesystem::create_directories(root.Host("run/systemd/system"));
  // Once that folder exists, the unit starts through nbsc, stops by sending the service's own code
  // 133, and is enabled by a link in multi-user.target.wants.
  ASSERT_EQ(WriteSystemdUnit("NMB_KTFS", "/opt/NBWSS3/nbsc"), 1);
  std::string unit = test::ReadFile(root.Host("etc/systemd/system/NMB_KTFS.service"));
  EXPECT_NE(unit.find("ExecStart=/opt/NBWSS3/nbsc start NMB_KTFS"), std::string::npos);
  EXPECT_NE(unit.find("ExecStop=/opt/NBWSS3/nbsc control NMB_KTFS 133"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(root.Host("etc/systemd/system/multi-user.target.wants/NMB_KTFS.service")));
}

}  // namespace
}  // namespace nb
