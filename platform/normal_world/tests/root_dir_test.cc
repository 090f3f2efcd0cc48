// Root_dir: the TEE's paths below the root, and none outside it.
#include "nw/root_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fixtures.h"

namespace {

// The check works on the text alone: leading and doubled slashes and "." parts disappear, while a
// ".." part is refused even where it would stay inside, as in "/a/../b". "/" gives an empty
// string, the root itself, but an empty or null input is refused.
TEST(RootDir, RelativeFormOfTeePaths) {
  struct Case {
    const char *in;
    const char *out;  // null: refused
  } cases[] = {
      {"/data/vendor/pqs/abc", "data/vendor/pqs/abc"},
      {"/mnt/vendor/persist//rpmb/./x_001", "mnt/vendor/persist/rpmb/x_001"},
      {"relative/name", "relative/name"},
      {"/", ""},
      {"/data/..", nullptr},
      {"../etc/passwd", nullptr},
      {"/data/vendor/../../../etc", nullptr},
      {"/a/../b", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
      {"/a/..b/c.", "a/..b/c."},  // names that only start with dots are names
  };
  for (const Case &c : cases) {
    auto r = nw::Root_dir::relative(c.in);
    if (c.out) {
      ASSERT_TRUE(r.has_value()) << (c.in ? c.in : "null");
      EXPECT_EQ(*r, c.out);
    } else {
      EXPECT_FALSE(r.has_value()) << (c.in ? c.in : "null");
    }
  }
  // At 5000 bytes the name is longer than Linux's PATH_MAX of 4096, and is refused although its
  // characters are ordinary.
  std::string huge(5000, 'a');
  EXPECT_FALSE(nw::Root_dir::relative(huge.c_str()).has_value());
}

TEST(RootDir, NothingLeavesTheRoot) {
  nwtest::Temp_dir tmp;
  // The root is a subdirectory, so that `secret` can lie beside it, outside but within reach of
  // "..". The mkdir calls below rely on the root existing by then.
  nw::Root_dir root(tmp / "root");
  ASSERT_TRUE(root.ok());
  nwtest::write_file(tmp / "secret", "outside");
  ASSERT_EQ(mkdir((tmp / "root/data").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "root/data/in").c_str(), 0700), 0);
  // Links that lead out: absolute, relative up and out, through a
  // directory link; and one that stays inside.
  ASSERT_EQ(symlink((tmp / "secret").c_str(), (tmp / "root/data/abs").c_str()), 0);
  // Resolved from root/data, the first ".." leads to the root and the second to the temporary
  // directory, where `secret` is.
  ASSERT_EQ(symlink("../../secret", (tmp / "root/data/up").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), (tmp / "root/data/outdir").c_str()), 0);
  ASSERT_EQ(symlink("in", (tmp / "root/data/inside").c_str()), 0);

  struct Case {
    const char *path;
    int flags;
    bool allowed;
  } cases[] = {
      {"/data/abs", O_RDONLY, false},
      {"/data/up", O_RDONLY, false},
      {"/data/outdir/secret", O_RDONLY, false},
      {"/data/outdir/new", O_WRONLY | O_CREAT, false},
      {"/data/../../secret", O_RDONLY, false},
      {"/data/inside/new", O_WRONLY | O_CREAT, true},
      {"/data/in/new2", O_RDWR | O_CREAT, true},
  };
  for (const Case &c : cases) {
    // The result is a descriptor or a negative errno value, so the error is taken from `fd` and
    // not from `errno`.
    int fd = root.open(c.path, c.flags, 0600);
    if (c.allowed) {
      EXPECT_GE(fd, 0) << c.path << ": " << strerror(-fd);
      if (fd >= 0) close(fd);
    } else {
      // The exact code matters: "/data/outdir/new" does not exist, and -ENOENT would mean that the
      // lookup had already gone outside.
      EXPECT_EQ(fd, -EACCES) << c.path;
      if (fd >= 0) close(fd);
    }
  }
  // An O_CREAT that followed `outdir` would have left the file here; the permitted one went
  // through `inside` and landed in root/data/in.
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "root/data/in/new"));

  // Operations on names: none reaches outside, even through a link.
  EXPECT_EQ(root.mkdir("/data/outdir/made", 0700), -EACCES);
  EXPECT_EQ(root.unlink("/data/outdir/secret"), -EACCES);
  // A rename has two paths, and each is tried as the one leading out. The inner file exists from
  // the table above, so the refusal is due to the other path.
  EXPECT_EQ(root.rename("/data/in/new", "/data/outdir/stolen"), -EACCES);
  EXPECT_EQ(root.rename("/data/outdir/secret", "/data/in/got"), -EACCES);
  EXPECT_EQ(root.rmdir("/data/.."), -EACCES);
  // The root itself is a valid path, unlike "/data/..", but cannot be removed, hence the different
  // code.
  EXPECT_EQ(root.rmdir("/"), -EBUSY);
  EXPECT_EQ(nwtest::read_file(tmp / "secret"), "outside");
  // Removing a link removes the link, not what it names.
  EXPECT_EQ(root.unlink("/data/abs"), 0);
  EXPECT_TRUE(std::filesystem::exists(tmp / "secret"));

  // Within the root everything works.
  EXPECT_EQ(root.make_dirs("/mnt/vendor/persist/rpmb"), 0);
  EXPECT_EQ(root.mkdir("/mnt/vendor/persist/rpmb/d", 0700), 0);
  // Moves the file created through `inside`. It must be unlinked before the rmdir, which needs an
  // empty directory.
  EXPECT_EQ(root.rename("/data/in/new", "/mnt/vendor/persist/rpmb/d/moved"), 0);
  EXPECT_EQ(root.unlink("/mnt/vendor/persist/rpmb/d/moved"), 0);
  EXPECT_EQ(root.rmdir("/mnt/vendor/persist/rpmb/d"), 0);
  int d = root.open_dir("/mnt/vendor");
  EXPECT_GE(d, 0);
  close(d);
}

}  // namespace
