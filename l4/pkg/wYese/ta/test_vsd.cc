// test_vsd: a stand-in of the security manager's "VSD" for the TEE on the
// host until the security manager is built. It answers VSD_QUERY_TA
// (wy_sec_verify.h) for the test TA images named on its command line, read
// from the ROM directory as they are (no signature is checked), and -2 for
// every other TA.
//
//   test_vsd <32 lower-case hex digits>=<ROM file> ...
//
// As the security manager does, it keeps the image it answered last and
// gives up its own copy at the next answer.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kern/boot.h"
#include "kern/caps.h"
#include "kern/mem.h"
#include "kern/registry.h"
#include "wy_sec_verify.h"

namespace {

class Test_vsd : public kern::Server_object {
 public:
  std::map<std::string, std::string> files;  // 32 hex digits -> ROM file

  kern::Msg_tag dispatch(uint64_t, kern::Msg_tag tag, kern::Ipc_stream &ios) override {
    if (tag.label != kern::Proto::Namespace) return kern::Msg_tag(kern::Err::Badproto);
    if (ios.get<uint32_t>() != VSD_QUERY_TA) return kern::Msg_tag(kern::Err::Nosys);
    char tee[Vsd_field_size + 1] = {}, ta[Vsd_field_size + 1] = {};
    ios.get_string(tee, Vsd_field_size);
    ios.get_string(ta, Vsd_field_size);
    auto it = files.find(ta);
    if (it == files.end()) return kern::Msg_tag(kern::Err::Noent);
    std::ifstream in(kern::rom_dir() + "/" + it->second, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kern::Cap_idx ds = kern::cap_alloc();
    if (image.empty() || kern::ds_alloc(ds, image.size()) < 0 ||
        kern::ds_copy_in(ds, 0, image.data(), image.size()) < 0) {
      kern::cap_free(ds);
      return kern::Msg_tag(kern::Err::Noent);
    }
    if (!kern::cap_is_invalid(last_)) kern::cap_drop(last_);
    last_ = ds;
    ios.reset_out();
    ios.put_cap(ds, kern::Rights::RW);
    return ios.tag(0);
  }

 private:
  kern::Cap_idx last_ = kern::Cap_invalid;
};

}  // namespace

int main(int argc, char **argv) {
  static Test_vsd vsd;
  for (int i = 1; i < argc; ++i) {
    const char *eq = strchr(argv[i], '=');
    if (!eq || eq - argv[i] != 32) {
      fprintf(stderr, "test_vsd: %s is not <32 hex digits>=<ROM file>\n", argv[i]);
      return 2;
    }
    vsd.files[std::string(argv[i], 32)] = eq + 1;
  }
  kern::Registry registry;
  if (kern::cap_is_invalid(registry.register_obj(&vsd, "VSD"))) {
    fprintf(stderr, "test_vsd: cannot serve \"VSD\"\n");
    return 1;
  }
  registry.loop();
  return 0;
}
