// wYsst_test_installer: the storage server of the security manager's tests,
// which lets the test TA test_installer install TA images as installers of
// the build setting WY_SST_IMAGE_INSTALLERS do (a test build keeps the
// setting itself empty).
#include "sst_image_crypto.h"
#include "test_secmgr_tas.h"

namespace {
const bool installer_added = (sst_image_installer_add_for_tests(Test_installer_uuid), true);
}  // namespace
