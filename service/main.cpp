// KTFSSvc: the management service. The service layer starts it with no
// arguments (nbsc start NMB_KTFS); anything else is answered here, before the
// service touches the registry or its logs.
#include "common/tool_args.h"
#include "service/ktfs_service.h"

namespace {

constexpr char kUsage[] =
    "usage: KTFSSvc           (started by the service layer: nbsc start NMB_KTFS)\n"
    "       KTFSSvc --help | --version\n";
constexpr nb::ToolUsage kTool{"KTFSSvc", kUsage};

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = nb::HelpOrVersionFirst(kTool, argc, argv); rc >= 0) return rc;
  if (argc > 1) return nb::UsageError(kTool, "unknown argument", argv[1]);
  return nb::service::KtfsProcessEntry(argc, argv);
}
