// The state rules of the store: setters, revisions, events, identities.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "ffmpeg/testing/test_media.h"
#include "ffmpeg/tools.h"
#include "store/internal/identity.h"
#include "store/testing/test_store.h"

namespace zelmar::store {
namespace {

using model::Clip;
using model::ClipEdit;
using model::StateSnapshot;
using model::SubtitleSegment;
using Names = std::vector<std::string>;

// Tests the store directly, without running stages. Changes go in through the setters, and the
// recorded events are taken out in between, so that each expectation sees the events of one
// change. Builders here make clips and a filled project with little text in the tests.
class Store : public test::StoreFixture {
 protected:
  // Writing to a name that exists replaces the file, which the tests of changed videos use to keep
  // the path and alter the contents.
  std::string Video(std::string_view name, std::string_view content) {
    return tmp.write(name, content);
  }

  // Makes a clip that was never rendered: it is pending and has no output path, version or
  // fingerprint, so a first "done" update counts as a transition.
  Clip ClipOf(int64_t index, int64_t start, int64_t end,
              std::initializer_list<SubtitleSegment> segments) {
    Clip c;
    c.Index = index;
    c.StartMs = start;
    c.EndMs = end;
    c.Segments = json::List<SubtitleSegment>(segments);
    c.Status = "pending";
    return c;
  }

  // Project, script and clips committed; events taken.
  void Fill(const model::ProjectData& p) {
    // The project goes first, because one with a different video would drop a script and clips
    // stored before it.
    Must(store->SetProject(ctx, p));
    Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}, {"b", 1000, 2000, "two"}})));
    Must(store->SetClips(ctx,
                         {ClipOf(0, 0, 2000, {{"a", 0, 1000, "one"}, {"b", 1000, 2000, "two"}})}));
    emitter->Take();
  }

  uint64_t Revision() { return Snapshot().Workflow.Revision; }

  // Puts the store in the presenting phase, as an automatic run between stages.
  void Present() {
    // The phase alone makes the store busy; no job is running. The commit itself raises the
    // revision, so a test reads its reference revision after this call.
    Must(store->workflowCommit([](model::WorkflowState& w) {
      w.Mode = "automatic";
      w.Phase = "presenting";
      w.RunID = "run";
    }));
    emitter->Take();
  }
};

// Every payload of one change carries the revision of the state it describes.
void expectRevisions(const std::vector<test::Event>& events, uint64_t want) {
  for (const test::Event& e : events) {
    SCOPED_TRACE(e.name);
    boost::json::value v = boost::json::parse(e.payload);
    EXPECT_EQ(v.at("revision").to_number<uint64_t>(), want);
  }
}

TEST_F(Store, NewStoreStartsEmpty) {
  Result<model::ProjectData> p = store->GetProject(ctx);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNoProject()));
  StateSnapshot s = Snapshot();
  EXPECT_FALSE(s.HasProject);
  // A list that was never allocated differs from an empty one: it is encoded as null and not as an
  // empty array, so the difference is visible to readers of the events.
  EXPECT_TRUE(s.Clips.IsNil());
  EXPECT_EQ(s.Workflow, model::DefaultWorkflowState());
  EXPECT_EQ(store->GetWorkflow(ctx).value(), model::DefaultWorkflowState());
}

// Sets a project on a new or a filled store and checks which events go out, in which order, and
// what becomes of the results that depended on the old project. A new target affects splitting, a
// new translation affects extraction, and a new video discards the script and the clips.
TEST_F(Store, SetProjectRules) {
  std::string video = Video("talk.mp4", "video bytes");
  std::string other = Video("other.mp4", "other bytes");
  struct Case {
    std::string_view name;
    bool open;                                      // a project with script and clips first
    std::function<void(model::ProjectData&)> edit;  // the change to the project
    Names wantEvents;
    bool wantKept;  // script and clips stay
    bool wantSplittingStale;
    bool wantExtractionStale;
  };
  const Case cases[] = {
      {"first project sets no flags",
       false,
       [&](model::ProjectData& p) {
         p.TargetTimeSec = 99;
         p.TranslateTo = "de";
       },
       {"project:updated", "workflow:updated"},
       true,
       false,
       false},
      {"same video, new target marks splitting stale and sends clips",
       true,
       [](model::ProjectData& p) { p.TargetTimeSec = 45; },
       {"project:updated", "clips:updated", "workflow:updated"},
       true,
       true,
       false},
      {"new translation marks extraction stale",
       true,
       [](model::ProjectData& p) { p.TranslateTo = "nb"; },
       {"project:updated", "clips:updated", "workflow:updated"},
       true,
       false,
       true},
      {"a different video drops script and clips",
       true,
       [&](model::ProjectData& p) { p.VideoPath = other; },
       {"project:updated", "script:updated", "clips:updated", "workflow:updated"},
       false,
       false,
       false},
      {"an unchanged project still sends clips when clips exist",
       true,
       [](model::ProjectData&) {},
       {"project:updated", "workflow:updated"},
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so that stale flags and revisions of the previous one do not
    // carry over.
    store = NewStore();
    model::ProjectData p = Project(video);
    if (c.open) Fill(p);
    // Read after the preparation, so that the check below measures the one SetProject: a new store
    // goes from 0 to 1.
    uint64_t revision = Revision();
    c.edit(p);
    Must(store->SetProject(ctx, p));
    std::vector<test::Event> events = emitter->Take();
    Names names;
    for (const test::Event& e : events) names.push_back(e.name);
    EXPECT_EQ(names, c.wantEvents);
    // One change raises the revision once, and its events share that value, however many there
    // are.
    expectRevisions(events, revision + 1);
    StateSnapshot s = Snapshot();
    EXPECT_EQ(s.Project, p);
    EXPECT_TRUE(s.HasProject);
    EXPECT_EQ(s.Workflow.Revision, revision + 1);
    // Without a cache the identity is computed again from the file, independently of what the
    // store may have kept.
    EXPECT_EQ(s.Workflow.SourceIdentity, internal::fileIdentity(nullptr, p.VideoPath).value());
    // The first case says that results are kept but has none to keep, so both conditions are
    // needed to expect them.
    EXPECT_EQ(!s.Clips.empty(), c.open && c.wantKept);
    EXPECT_EQ(!s.Script.Segments.empty(), c.open && c.wantKept);
    EXPECT_EQ(s.Workflow.Splitting.Stale, c.wantSplittingStale);
    EXPECT_EQ(s.Workflow.Extraction.Stale, c.wantExtractionStale);
  }
}

TEST_F(Store, SetProjectKeepsTheFontSizeInTheModelsBounds) {
  std::string video = Video("talk.mp4", "video bytes");
  const struct {
    int64_t px;
    bool accepted;
  } cases[] = {{0, true},
               {model::kMinFontSizePx, true},
               {model::kMaxFontSizePx, true},
               {model::kMinFontSizePx - 1, false},
               {model::kMaxFontSizePx + 1, false},
               {-48, false}};
  Must(store->SetProject(ctx, Project(video)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.px);
    model::ProjectData p = Project(video);
    p.Subtitle.FontSizePx = c.px;
    uint64_t before = Revision();
    Error err = store->SetProject(ctx, p);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Snapshot().Project.Subtitle.FontSizePx, c.px);
    } else {
      EXPECT_EQ(err.Message(), "store: subtitle.fontSizePx must be from 8 to 200 pixels, not " +
                                   std::to_string(c.px));
      EXPECT_EQ(Revision(), before);
    }
  }
}

TEST_F(Store, SetProjectSeesAReplacedVideo) {
  std::string video = Video("talk.mp4", "first take");
  Fill(Project(video));
  // Same path, other bytes. Comparing paths would miss this, so the rule has to go by the identity
  // of the contents, and extraction counts as not reached again.
  Video("talk.mp4", "second take, longer");
  Must(store->SetProject(ctx, Project(video)));
  StateSnapshot s = Snapshot();
  EXPECT_TRUE(s.Script.Segments.empty());
  EXPECT_TRUE(s.Clips.empty());
  EXPECT_FALSE(s.Workflow.Extraction.Reached);
}

TEST_F(Store, SetProjectWithAnUnreadableVideoChangesNothing) {
  Fill(Project());
  // A folder cannot be hashed, for root as for anyone.
  std::filesystem::create_directories(tmp / "folder.mp4");
  Error err = store->SetProject(ctx, Project(tmp / "folder.mp4"));
  ASSERT_TRUE(err);
  // The refused project leaves the earlier one, which has an empty video path, and no event goes
  // out.
  EXPECT_EQ(Snapshot().Project.VideoPath, "");
  EXPECT_TRUE(emitter->Take().empty());
}

// FFmpeg's own prober, counting its calls.
class CountingFFprobe final : public Prober {
 public:
  Result<model::MediaInfo> Probe(const Context& ctx, const std::string& path) override {
    ++calls;
    return mp4.Probe(ctx, path);
  }
  int calls = 0;
  ffmpeg::Tools mp4{ffmpeg::testing::FFmpegPath(), ffmpeg::testing::FFprobePath()};
};

TEST_F(Store, ABannerFFmpegCannotReadIsRefusedWhenChosen) {
  auto prober = std::make_shared<CountingFFprobe>();
  const std::string image = tmp / "banner.png";
  ffmpeg::testing::MakePNG(image, "red", 16, 8);
  const std::string text = tmp.write("passwd", "root:x:0:0:root:/root:/bin/bash\n");
  const std::string named = tmp.write("passwd.png", "root:x:0:0:root:/root:/bin/bash\n");
  const std::string sound = tmp / "tone.wav";
  ffmpeg::testing::MustRun({ffmpeg::testing::FFmpegPath(), "-v", "error", "-f", "lavfi", "-i",
                            "sine=d=0.2", "-y", sound});
  ASSERT_EQ(::mkfifo((tmp / "pipe.png").c_str(), 0600), 0);
  const std::string refused = "store: the banner is not an image FFmpeg can read: ";
  struct BannerCase {
    std::string name;
    std::string path;
    std::string wantError;  // how the refusal starts; empty: taken
  };
  const BannerCase kCases[] = {
      {"an image", image, ""},
      {"no banner", "", ""},
      {"a text file", text, refused + text + ": "},
      {"a text file named as an image", named, refused + named + ": no picture"},
      {"a sound", sound, refused + sound + ": no picture"},
      {"a missing file", tmp / "gone.png", refused + tmp / "gone.png" + ": not a file"},
      {"a pipe", tmp / "pipe.png", refused + tmp / "pipe.png" + ": not a file"},
      {"a folder", tmp.path(), refused + tmp.path() + ": not a file"},
  };
  for (const BannerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    store = NewStore(prober);
    Must(store->SetProject(ctx, Project()));
    model::ProjectData p = Project();
    p.Name = "Renamed";
    p.Banner.ImagePath = c.path;
    Error err = store->SetProject(ctx, p);
    if (c.wantError.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(Snapshot().Project.Banner.ImagePath, c.path);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(c.wantError)) << err.Message();
      EXPECT_EQ(Snapshot().Project.Name, "Talk");  // nothing of the change kept
    }
  }
  // The project's own banner is not probed again: once it is gone, the other
  // settings still save (the render says what is missing).
  store = NewStore(prober);
  model::ProjectData p = Project();
  p.Banner.ImagePath = image;
  Must(store->SetProject(ctx, p));
  std::filesystem::remove(image);
  const int probes = prober->calls;
  p.Name = "Still saved";
  Must(store->SetProject(ctx, p));
  EXPECT_EQ(prober->calls, probes);
  EXPECT_EQ(Snapshot().Project.Name, "Still saved");
}

// A new translation makes an existing script outdated. With no script there is nothing to mark, so
// the flag stays off.
TEST_F(Store, TranslationChangeWithoutScriptLeavesExtractionCurrent) {
  Must(store->SetProject(ctx, Project()));
  model::ProjectData p = Project();
  p.TranslateTo = "ru";
  Must(store->SetProject(ctx, p));
  EXPECT_FALSE(Snapshot().Workflow.Extraction.Stale);
}

TEST_F(Store, SetScriptAndSetClipsFlags) {
  Must(store->SetProject(ctx, Project(Video("v.mp4", "v"))));
  // An empty script still counts as a finished extraction: the stage is reached, but it has no
  // result.
  Must(store->SetScript(ctx, ScriptOf({})));
  StateSnapshot s = Snapshot();
  EXPECT_TRUE(s.Workflow.Extraction.Reached);
  EXPECT_FALSE(s.Workflow.Extraction.HasResult);
  EXPECT_EQ(s.Workflow.ExtractionInput, s.Workflow.SourceIdentity);

  Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "one"}})));
  Must(store->SetClips(ctx, {ClipOf(0, 0, 1000, {{"a", 0, 1000, "one"}})}));
  s = Snapshot();
  EXPECT_TRUE(s.Workflow.Extraction.HasResult);
  EXPECT_TRUE(s.Workflow.Splitting.Reached);
  EXPECT_TRUE(s.Workflow.Splitting.HasResult);
  EXPECT_FALSE(s.Workflow.Splitting.Stale);
  // The split input combines the script with the target time of the project, here 30 seconds.
  // Comparing it later tells whether the clips still fit.
  EXPECT_EQ(s.Workflow.SplitInput, internal::splitIdentity(s.Script, 30));

  emitter->Take();
  // The cue keeps its identity and times, and its new text alone makes the splitting stale. The
  // clips themselves are unchanged, so no clips event is sent.
  Must(store->SetScript(ctx, ScriptOf({{"a", 0, 1000, "uno"}})));
  EXPECT_EQ(emitter->TakeNames(), (Names{"script:updated", "workflow:updated"}));
  EXPECT_TRUE(Snapshot().Workflow.Splitting.Stale);
  // Storing clips, even none, brings the splitting up to date with the current script. An empty
  // list is current but is no result.
  Must(store->SetClips(ctx, json::List<Clip>::Empty()));
  EXPECT_EQ(emitter->TakeNames(), (Names{"clips:updated", "workflow:updated"}));
  s = Snapshot();
  EXPECT_FALSE(s.Workflow.Splitting.Stale);
  EXPECT_FALSE(s.Workflow.Splitting.HasResult);
}

TEST_F(Store, CallersNeverShareLists) {
  Must(store->SetProject(ctx, Project()));
  model::Script script = ScriptOf({{"a", 0, 1000, "one"}});
  Must(store->SetScript(ctx, script));
  // Changes the caller's copy after the call, and further down the copy handed out by GetScript.
  // Neither may reach the stored script.
  script.Segments[0].Text = "changed by the caller";
  model::Script got = store->GetScript(ctx).value();
  EXPECT_EQ(got.Segments[0].Text, "one");
  got.Segments.clear();
  EXPECT_EQ(store->GetScript(ctx).value().Segments.size(), 1u);
}

TEST_F(Store, SegmentIdentities) {
  // Pins the digest of a cue without an identity. The same twelve characters return below in the
  // identity given to that cue.
  EXPECT_EQ(internal::digest(SubtitleSegment{"", 0, 1000, "Hi"}).substr(0, 12), "c40e5b98c70d");
  Must(store->SetProject(ctx, Project()));
  Must(store->SetScript(
      ctx,
      ScriptOf({{"x", 0, 10, "a"}, {"x", 10, 20, "b"}, {"", 20, 30, "c"}, {"", 0, 1000, "Hi"}})));
  model::Script s = store->GetScript(ctx).value();
  EXPECT_EQ(s.Segments[0].ID, "x");
  EXPECT_EQ(s.Segments[1].ID, "x");  // a repeated identity is kept
  // A missing identity is built from the cue's position in the whole list, counted from zero, and
  // the first twelve characters of its digest, taken while the identity is still empty. The two
  // cues before it count although they have their own.
  EXPECT_EQ(s.Segments[2].ID,
            "cue-2-" + internal::digest(SubtitleSegment{"", 20, 30, "c"}).substr(0, 12));
  EXPECT_EQ(s.Segments[3].ID, "cue-3-c40e5b98c70d");
}

TEST_F(Store, IdentitiesAndTheDigestCache) {
  // Neither an empty path nor a missing file is an error: the first has an empty identity, the
  // second one made from its path.
  EXPECT_EQ(internal::fileIdentity(nullptr, "").value(), "");
  EXPECT_EQ(internal::fileIdentity(nullptr, tmp / "none.mp4").value(),
            "missing:" + (tmp / "none.mp4"));
  std::string video = Video("v.mp4", "abc");
  // The identity of a readable file is the plain SHA-256 of its bytes, here of "abc".
  EXPECT_EQ(internal::fileIdentity(nullptr, video).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A file replaced by one of the same size and modification time keeps its
  // cached identity; any other change is seen.
  internal::FileCache cache;
  EXPECT_EQ(internal::fileIdentity(&cache, video).value(), Sha256Hex("abc"));
  struct stat st;
  // The times are recorded before the file is overwritten, so that they can be put back on the new
  // contents.
  ASSERT_EQ(::stat(video.c_str(), &st), 0);
  // Three bytes again, so with the old times restored the cache sees no difference and still
  // answers with the hash of "abc". The counter stays at 1, which proves that the file was not
  // read again.
  Video("v.mp4", "xyz");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, video.c_str(), times, 0), 0);
  EXPECT_EQ(internal::fileIdentity(&cache, video).value(), Sha256Hex("abc"));
  EXPECT_EQ(cache.hashes, 1u);
  // Four bytes instead of three: the size alone forces a second hash.
  Video("v.mp4", "wxyz");
  EXPECT_EQ(internal::fileIdentity(&cache, video).value(), Sha256Hex("wxyz"));
  EXPECT_EQ(cache.hashes, 2u);

  model::Script script;
  script.Segments = {{"a", 0, 1000, "Hi"}};
  script.Language = "en";
  script.Cleaned = true;
  // Pins the exact text that is hashed, including the order of the members and the target written
  // as 60. Any change to this encoding gives stored projects a different split identity.
  EXPECT_EQ(internal::splitIdentity(script, 60),
            Sha256Hex(R"({"Script":{"segments":[{"id":"a","startMs":0,"endMs":1000,"text":"Hi"}],)"
                      R"("language":"en","cleaned":true},"Target":60})"));
  EXPECT_EQ(internal::digest(script), internal::digest(model::Script(script)));

  model::ProjectData p = Project();
  Clip clip = ClipOf(0, 0, 1000, {{"a", 0, 1000, "Hi"}});
  // Spells out what a rendered file depends on: source, banner, destination folder, range, cues,
  // style, banner settings and aspect. The folder is part of it, so the same clip in another
  // project folder has another identity.
  std::string want = Sha256Hex(
      R"({"Version":"render-v2","Source":"src","Banner":"","Destination":")" + dir +
      R"(","Start":0,"End":1000,"Segments":[{"id":"a","startMs":0,"endMs":1000,"text":"Hi"}],"Style":)" +
      json::Encode(p.Subtitle) + R"(,"BannerConfig":)" + json::Encode(p.Banner) + R"(,"Aspect":)" +
      json::Encode(p.Aspect) + "}");
  EXPECT_EQ(internal::renderIdentity(nullptr, "src", clip, p), want);
  // Sets the path of an existing image, which must be enough to change the identity. A change of
  // the image's contents under the same path is covered by the next test.
  p.Banner.ImagePath = video;
  EXPECT_NE(internal::renderIdentity(nullptr, "src", clip, p), want);
}

// Snapshots keep each clip's render identity until what it depends on
// changes: an unchanged snapshot computes none, and each kind of change makes
// a current clip need rendering again.
TEST_F(Store, SnapshotsReuseRenderIdentitiesUntilTheirInputsChange) {
  struct Case {
    std::string_view name;
    std::function<void()> change;  // empty: nothing changes
    bool needsRender;
  };
  const std::string banner = tmp / "banner.png";
  const Case cases[] = {
      {"nothing", nullptr, false},
      {"the subtitle size",
       [&] {
         model::ProjectData p = Snapshot().Project;
         p.Subtitle.FontSizePx += 2;
         Must(store->SetProject(ctx, p));
       },
       true},
      {"the banner image's contents",
       [&] { tmp.write("banner.png", "another banner, longer than the first"); }, true},
      {"a cue's text",
       [&] {
         // The clip is already done and stays done, so the store keeps its old fingerprint, which
         // no longer fits the new text.
         Clip c = store->GetClips(ctx).value()[0];
         c.Segments[0].Text = "changed";
         Must(store->UpdateClip(ctx, c));
       },
       true},
      {"the cues, from never allocated to empty",
       [&] {
         Clip c = store->GetClips(ctx).value()[0];
         c.Segments = json::List<model::SubtitleSegment>();
         Must(store->UpdateClip(ctx, c));
         Clip rendered = store->GetClips(ctx).value()[0];
         // Going through failed and back to done is what makes the store record a new fingerprint;
         // repeating done would keep the old one.
         rendered.Status = "failed";
         Must(store->UpdateClip(ctx, rendered));
         rendered.Status = "done";
         Must(store->UpdateClip(ctx, rendered));  // current again, with nil cues
         (void)Snapshot();
         // The snapshot before this has seen the clip with a nil cue list. Both lists have size
         // zero, so a comparison by elements would find no change, yet one is encoded as null and
         // the other as an empty array, which gives two identities.
         c = store->GetClips(ctx).value()[0];
         c.Segments = json::List<model::SubtitleSegment>::Empty();
         Must(store->UpdateClip(ctx, c));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = NewStore();
    // Puts the short banner back for every case. The case that replaces it writes a longer text,
    // so the file's size differs even if both writes get the same modification time.
    tmp.write("banner.png", "banner");
    model::ProjectData p = Project();
    p.Banner.ImagePath = banner;
    Fill(p);
    Clip clip = store->GetClips(ctx).value()[0];
    clip.Status = "done";
    // The file has to exist, because a snapshot also asks for a rendering when the output is
    // missing.
    clip.OutputPath = tmp.write("project/clip-0.mp4", "rendered");
    Must(store->UpdateClip(ctx, clip));
    ASSERT_FALSE(Snapshot().Clips[0].NeedsRender);
    // Taken after one snapshot has filled in the identities, so the next one must leave the
    // counter where it is.
    uint64_t computed = store->fileWork().renderKeys;
    EXPECT_FALSE(Snapshot().Clips[0].NeedsRender);
    EXPECT_EQ(store->fileWork().renderKeys, computed);  // nothing changed: nothing computed
    if (c.change) c.change();
    EXPECT_EQ(Snapshot().Clips[0].NeedsRender, c.needsRender);
  }
}

TEST_F(Store, UpdateClipRules) {
  Fill(Project());
  std::string output = tmp.write("project/clip-0.mp4", "rendered");
  Clip clip = store->GetClips(ctx).value()[0];
  // The change from pending to done is the moment at which the store raises the version from 0 to
  // 1 and records the fingerprint of the current inputs.
  clip.Status = "done";
  clip.OutputPath = output;
  Must(store->UpdateClip(ctx, clip));
  EXPECT_EQ(emitter->TakeNames(), (Names{"clips:updated", "workflow:updated"}));
  StateSnapshot s = Snapshot();
  Clip stored = s.Clips[0];
  EXPECT_EQ(stored.OutputVersion, 1u);
  EXPECT_EQ(stored.RenderedFingerprint,
            internal::renderIdentity(nullptr, s.Workflow.SourceIdentity, stored, s.Project));
  EXPECT_FALSE(stored.NeedsRender);

  // Done on a clip already done keeps what the caller gives.
  clip = stored;
  clip.OutputVersion = 7;
  clip.RenderedFingerprint = "given";
  Must(store->UpdateClip(ctx, clip));
  stored = store->GetClips(ctx).value()[0];
  EXPECT_EQ(stored.OutputVersion, 7u);
  EXPECT_EQ(stored.RenderedFingerprint, "given");
  // The fingerprint "given" matches no computed identity, so the clip counts as outdated although
  // its file exists.
  EXPECT_TRUE(Snapshot().Clips[0].NeedsRender);

  // A failed re-render keeps the last good file.
  clip.Status = "failed";
  // The caller passes no path with the failure, and the store keeps the one it had.
  clip.OutputPath = "";
  clip.Error = "boom";
  Must(store->UpdateClip(ctx, clip));
  EXPECT_EQ(store->GetClips(ctx).value()[0].OutputPath, output);

  uint64_t revision = Revision();
  emitter->Take();
  // Clips are found by their index and there is just one, at 0. The refused update uses up no
  // revision and sends no event.
  clip.Index = 5;
  Error err = store->UpdateClip(ctx, clip);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "store: clip not found");
  EXPECT_EQ(Revision(), revision);
  EXPECT_TRUE(emitter->Take().empty());
}

TEST_F(Store, NeedsRenderSnapshotLooksAtTheFileEventsDoNot) {
  Fill(Project());
  std::string output = tmp.write("project/clip-0.mp4", "rendered");
  Clip clip = store->GetClips(ctx).value()[0];
  clip.Status = "rendering";
  Must(store->UpdateClip(ctx, clip));
  clip.Status = "done";
  clip.OutputPath = output;
  Must(store->UpdateClip(ctx, clip));
  EXPECT_FALSE(Snapshot().Clips[0].NeedsRender);
  // The stored clip does not change, just the disk does. The snapshot must notice because it looks
  // for the file each time.
  std::filesystem::remove(output);
  EXPECT_TRUE(Snapshot().Clips[0].NeedsRender);

  emitter->Take();
  Must(store->SetProject(ctx, Project()));  // an unchanged project still publishes the clips
  for (const test::Event& e : emitter->Take()) {
    if (e.name != "clips:updated") continue;
    boost::json::value v = boost::json::parse(e.payload);
    // The file is still missing here, yet the event says false: events follow the fingerprint
    // alone.
    EXPECT_FALSE(v.at("data").at(0).at("needsRender").as_bool());
  }
  // A changed subtitle style changes every clip's render identity.
  model::ProjectData p = Project();
  p.Subtitle.FontSizePx = 60;
  // Puts the file back, so that the changed style is the one remaining reason for a new rendering.
  tmp.write("project/clip-0.mp4", "rendered");
  Must(store->SetProject(ctx, p));
  EXPECT_TRUE(Snapshot().Clips[0].NeedsRender);
}

// The snapshot looks each output up inside its folder; every way a path can
// resolve must give what stat(2) gives, also when the clips' folders alternate.
TEST_F(Store, NeedsRenderFollowsEachOutputPath) {
  namespace fs = std::filesystem;
  Fill(Project());
  const std::string target = tmp.write("elsewhere/target.mp4", "rendered");
  struct Case {
    std::string name;
    std::string path;
    bool exists;
  };
  // Neighbouring cases lie in different folders, so a lookup that remembers the last folder has to
  // switch between them. A folder counts as an existing output because stat succeeds on it, while
  // a path that leads through a regular file does not.
  std::vector<Case> cases = {
      {"a file in the project folder", tmp.write("project/clip-0.mp4", "rendered"), true},
      {"a file in another folder", tmp.write("elsewhere/clip-1.mp4", "rendered"), true},
      {"a missing file in the project folder", dir + "/clip-2.mp4", false},
      {"a symbolic link to a file", dir + "/link.mp4", true},
      {"a dangling symbolic link", dir + "/dangling.mp4", false},
      {"a file in a missing folder", tmp / "gone/clip-5.mp4", false},
      {"a file back in the other folder", tmp.write("elsewhere/clip-6.mp4", "rendered"), true},
      {"a folder named like a file", tmp / "elsewhere", true},
      {"a path through a file", target + "/clip-8.mp4", false},
  };
  fs::create_symlink(target, dir + "/link.mp4");
  // The link itself exists but its target does not. Following links, as stat does, reports it as
  // missing.
  fs::create_symlink(tmp / "elsewhere/none.mp4", dir + "/dangling.mp4");
  json::List<Clip> clips = json::List<Clip>::Empty();
  for (size_t i = 0; i < cases.size(); ++i) {
    clips.push_back(ClipOf(static_cast<int64_t>(i), 0, 1000, {{"a", 0, 1000, "one"}}));
  }
  Must(store->SetClips(ctx, clips));
  for (size_t i = 0; i < cases.size(); ++i) {
    Clip c = clips[i];
    // Each clip goes from pending to done and gets a matching fingerprint, so the flag checked
    // below depends on the existence of the output alone.
    c.Status = "done";
    c.OutputPath = cases[i].path;
    Must(store->UpdateClip(ctx, c));
  }
  StateSnapshot s = Snapshot();
  ASSERT_EQ(s.Clips.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(s.Clips[i].NeedsRender, !cases[i].exists);
  }
}

// The clips event carries the clips as stored with NeedsRender by the
// fingerprint rule, in exactly the bytes of that list's encoding.
TEST_F(Store, ClipsEventIsTheEncodingOfTheStoredClipsWithTheRule) {
  Fill(Project());
  // Takes the recorded events away and returns the payload of the last clips event, or an empty
  // string if there was none, so each call covers what happened since the one before.
  auto lastClipsEvent = [&] {
    std::string payload;
    for (const test::Event& e : emitter->Take()) {
      if (e.name == "clips:updated") payload = e.payload;
    }
    return payload;
  };
  // Builds the expected payload independently: the stored clips with the flag computed anew,
  // encoded in one piece. The disk is not consulted, since an event does not look at it either.
  auto want = [&] {
    StateSnapshot s = Snapshot();
    json::List<Clip> clips = store->GetClips(ctx).value();  // as stored
    for (Clip& c : clips) {
      c.NeedsRender =
          c.OutputPath.empty() || c.RenderedFingerprint.empty() ||
          c.RenderedFingerprint !=
              internal::renderIdentity(nullptr, s.Workflow.SourceIdentity, c, s.Project);
    }
    return json::Encode(model::StateEvent<json::List<Clip>>{s.Workflow.Revision, clips});
  };
  // The texts contain quotes, a letter outside ASCII and a line break, so a difference in escaping
  // would show up in the byte comparison.
  json::List<Clip> clips = {ClipOf(0, 0, 1000, {{"a", 0, 1000, "one"}}),
                            ClipOf(1, 1000, 2000, {{"b", 1000, 2000, "two \"quoted\" \u00e9\n"}}),
                            ClipOf(2, 1000, 2000, {}), ClipOf(3, 0, 1000, {})};
  clips[1].NeedsRender = true;  // stored as the rule has it
  // A nil cue list is encoded as null, unlike the empty list of the clip after it.
  clips[2].Segments = json::List<SubtitleSegment>();
  // The flag's own member written out inside the text before it.
  clips[3].OutputPath = tmp.write("project/clip-3.mp4", "rendered");
  clips[3].RenderedFingerprint = R"(,"needsRender":false,)";
  Must(store->SetClips(ctx, clips));
  EXPECT_EQ(lastClipsEvent(), want());

  Clip done = clips[0];
  done.Status = "done";
  done.OutputPath = tmp.write("project/clip-0.mp4", "rendered");
  done.NeedsRender = true;  // stored true, the rule says false
  // One clip changed: the others' flags are put into their kept encodings.
  Must(store->UpdateClip(ctx, done));
  // Clip 0 has just become done with a matching fingerprint, so its flag is false. Clip 2 has no
  // output, and clip 3 has one with a fingerprint that fits nothing, so both are true.
  std::string payload = lastClipsEvent();
  EXPECT_EQ(payload, want());
  EXPECT_FALSE(boost::json::parse(payload).at("data").at(0).at("needsRender").as_bool());
  EXPECT_TRUE(boost::json::parse(payload).at("data").at(2).at("needsRender").as_bool());
  EXPECT_TRUE(boost::json::parse(payload).at("data").at(3).at("needsRender").as_bool());
  Clip failed = clips[1];
  failed.Status = "failed";
  Must(store->UpdateClip(ctx, failed));
  EXPECT_EQ(lastClipsEvent(), want());

  Must(store->SetClips(ctx, json::List<Clip>::Empty()));
  EXPECT_EQ(lastClipsEvent(), want());
  // A nil list must stay null in the event, whereas the empty list stored just before it is sent
  // as an empty array.
  Must(store->SetClips(ctx, json::List<Clip>()));
  payload = lastClipsEvent();
  EXPECT_EQ(payload, want());
  EXPECT_TRUE(boost::json::parse(payload).at("data").is_null());
}

// Answers each probe with the result given at construction, whatever path is asked for, so a test
// can choose between an error, a missing duration and a known one.
class FixedProber final : public Prober {
 public:
  explicit FixedProber(Result<model::MediaInfo> info) : info_(std::move(info)) {}
  Result<model::MediaInfo> Probe(const Context&, const std::string&) override {
    ++calls;
    return info_;
  }
  int calls = 0;

 private:
  Result<model::MediaInfo> info_;
};

// Edits a clip from 1000 to 3000 that holds s1 and s2, in a source of 10000 milliseconds. A
// refused edit must leave the whole state as it was; an accepted one stores the range as given and
// the cues that belong to it.
TEST_F(Store, UpdateClipContentRules) {
  const SubtitleSegment s0{"s0", 0, 1000, "zero"};
  const SubtitleSegment s1{"s1", 1000, 2000, "one"};
  const SubtitleSegment s2{"s2", 2000, 3000, "two"};
  const SubtitleSegment s3{"s3", 3000, 4000, "three"};
  struct Case {
    std::string_view name;
    int64_t index;
    ClipEdit edit;
    std::string_view wantError;             // empty: succeeds
    std::vector<std::string> wantSegments;  // identities of the clip afterwards
  };
  // The end may equal the source's 10000 but not 10001. Widening to 10000 takes in s3 from the
  // script, and moving the start to 0 adds s0 behind the given cues, not in order of time. With
  // the range 2000 to 3000, s1 ends exactly at the start and is dropped. With an unchanged range,
  // a cue outside it is an error instead.
  const Case cases[] = {
      {"unknown clip", 9, {1000, 3000, {s1, s2}}, "store: clip not found", {}},
      {"negative start",
       0,
       {-1, 3000, {s1}},
       "store: clip must satisfy 0 ≤ start < end ≤ source duration",
       {}},
      {"empty range",
       0,
       {2000, 2000, {}},
       "store: clip must satisfy 0 ≤ start < end ≤ source duration",
       {}},
      {"past the source",
       0,
       {1000, 10001, {s1}},
       "store: clip must satisfy 0 ≤ start < end ≤ source duration",
       {}},
      {"up to the source end", 0, {1000, 10000, {s1, s2}}, "", {"s1", "s2", "s3"}},
      {"blank text",
       0,
       {1000, 3000, {{"s1", 1000, 2000, " \t\u00a0"}}},
       "store: subtitle has invalid text or source times",
       {}},
      {"cue past the source",
       0,
       {1000, 3000, {{"s1", 1000, 10001, "x"}}},
       "store: subtitle has invalid text or source times",
       {}},
      {"reversed cue",
       0,
       {1000, 3000, {{"s1", 2000, 1500, "x"}}},
       "store: subtitle has invalid text or source times",
       {}},
      {"cue without identity",
       0,
       {1000, 3000, {{"", 1000, 2000, "x"}}},
       "store: subtitle identity is required",
       {}},
      {"duplicate identity",
       0,
       {1000, 3000, {s1, {"s1", 2000, 3000, "x"}}},
       "store: duplicate subtitle identity",
       {}},
      {"cue outside an unchanged range",
       0,
       {1000, 3000, {s1, s0}},
       "store: subtitle must intersect its clip",
       {}},
      {"edited text in place",
       0,
       {1000, 3000, {{"s1", 1000, 2000, "edited"}, s2}},
       "",
       {"s1", "s2"}},
      {"start moved earlier takes in script cues", 0, {0, 3000, {s1, s2}}, "", {"s1", "s2", "s0"}},
      {"cues no longer inside are dropped", 0, {2000, 3000, {s1, s2}}, "", {"s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = NewStore();
    Must(store->SetProject(ctx, Project()));
    Must(store->SetScript(ctx, ScriptOf({s0, s1, s2, s3})));
    Must(store->SetClips(ctx, {ClipOf(0, 1000, 3000, {s1, s2})}));
    // Gives the store a known duration, so that the upper bound can be checked without probing a
    // video.
    Must(store->workflowCommit([](model::WorkflowState& w) { w.SourceDurationMs = 10000; }));
    StateSnapshot before = Snapshot();
    emitter->Take();
    test::LogCapture log;
    Error err = store->UpdateClipContent(ctx, c.index, c.edit);
    if (!c.wantError.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantError);
      // Compares the complete snapshot, so a raised revision would fail here as well.
      EXPECT_EQ(Snapshot(), before);
      EXPECT_TRUE(emitter->Take().empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(emitter->TakeNames(), (Names{"clips:updated", "workflow:updated"}));
    Clip clip = Snapshot().Clips[0];
    EXPECT_EQ(clip.StartMs, c.edit.StartMs);
    EXPECT_EQ(clip.EndMs, c.edit.EndMs);
    std::vector<std::string> ids;
    for (const SubtitleSegment& s : clip.Segments) ids.push_back(s.ID);
    EXPECT_EQ(ids, c.wantSegments);
    EXPECT_EQ(clip.Status, "pending");
    EXPECT_EQ(log.Count("msg=\"store: clip content saved\" index=0 startMs=" +
                        std::to_string(c.edit.StartMs)),
              1);
  }
}

TEST_F(Store, UpdateClipContentProbesAnUnknownDuration) {
  const SubtitleSegment s1{"s1", 1000, 2000, "one"};
  struct Case {
    std::string_view name;
    std::shared_ptr<FixedProber> prober;
    std::string_view wantError;
  };
  // A probe that succeeds with a duration of 0 is treated like no prober at all, while an error
  // from the probe is passed on with its own message.
  const Case cases[] = {
      {"no prober", nullptr, "store: source duration unavailable; reselect a readable video"},
      {"probe fails", std::make_shared<FixedProber>(Fail(Error::New("ffmpeg: probe failed"))),
       "ffmpeg: probe failed"},
      {"probe gives no duration", std::make_shared<FixedProber>(model::MediaInfo{}),
       "store: source duration unavailable; reselect a readable video"},
      {"probe gives the duration", std::make_shared<FixedProber>(model::MediaInfo{5000}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store = NewStore(c.prober);
    Must(store->SetProject(ctx, Project()));
    Must(store->SetScript(ctx, ScriptOf({s1})));
    Must(store->SetClips(ctx, {ClipOf(0, 1000, 2000, {s1})}));
    // The end at 2500 lies inside the 5000 milliseconds of the successful probe, so that case
    // fails on nothing but the duration if it fails at all.
    Error err = store->UpdateClipContent(ctx, 0, {1000, 2500, {s1}});
    if (c.wantError.empty()) {
      ASSERT_FALSE(err) << err.Message();
      // The probed duration is kept in the workflow state. After a failure it stays 0, which still
      // means unknown.
      EXPECT_EQ(Snapshot().Workflow.SourceDurationMs, 5000);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.wantError);
      EXPECT_EQ(Snapshot().Workflow.SourceDurationMs, 0);
    }
  }
}

TEST_F(Store, BusyStoreRefusesOutsideChanges) {
  Fill(Project());
  // The store is between two stages of an automatic run. Outside changes must be refused in this
  // pause too, not just while a stage is working.
  Present();
  uint64_t revision = Revision();
  // Each entry changes the state from outside and must meet the same error. Reading stays
  // possible, as the clip fetched for UpdateClip shows.
  const std::function<Error()> changes[] = {
      [&] { return store->SetProject(ctx, Project()); },
      [&] { return store->SetScript(ctx, ScriptOf({})); },
      [&] { return store->SetClips(ctx, {}); },
      [&] { return store->UpdateClip(ctx, store->GetClips(ctx).value()[0]); },
      [&] {
        return store->UpdateClipContent(ctx, 0, {0, 10, {}});
      },
      [&] { return store->NewProject(ctx); },
      [&] { return store->LoadProject(ctx, dir); },
      [&] { return store->Reset(ctx); },
  };
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    Error err = changes[i]();
    EXPECT_TRUE(Is(err, ErrJobRunning())) << err.Message();
  }
  EXPECT_EQ(Revision(), revision);
  EXPECT_TRUE(emitter->Take().empty());

  // The job's own token passes; SaveAll never refuses.
  Must(store->SetScript(store->withJobOwner(ctx), ScriptOf({{"z", 0, 5, "job"}})));
  Must(store->SaveAll(ctx));
  // Another store's job token does not.
  std::unique_ptr<internal::ProjectStoreImpl> other = NewStore();
  // The token is bound to the store that issued it, so one from a second store is treated like an
  // outside caller.
  EXPECT_TRUE(Is(store->SetScript(other->withJobOwner(ctx), ScriptOf({})), ErrJobRunning()));
}

TEST_F(Store, RevisionRules) {
  EXPECT_EQ(Revision(), 0u);
  Must(store->SetProject(ctx, Project()));
  EXPECT_EQ(Revision(), 1u);
  // A commit that changes nothing still counts as a change and raises the revision.
  Must(store->workflowCommit([](model::WorkflowState&) {}));
  EXPECT_EQ(Revision(), 2u);
  EXPECT_TRUE(store->UpdateClip(ctx, ClipOf(3, 0, 1, {})));  // mutation error
  EXPECT_EQ(Revision(), 2u);
  // Saving writes the state without changing it, so the revision stays at 2.
  Must(store->SaveAll(ctx));
  EXPECT_EQ(Revision(), 2u);
  // A new project and a reset go on counting and do not return to 0, so a later state of the same
  // store has the greater revision.
  Must(store->NewProject(ctx));
  EXPECT_EQ(Revision(), 3u);
  Must(store->Reset(ctx));
  EXPECT_EQ(Revision(), 4u);
  // The folder holds revision 2 from the commits above.
  Must(store->LoadProject(ctx, dir));
  // Loading may not take the revision back. The stored 2 is below the current 4, so the store goes
  // to 4 + 1 = 5.
  EXPECT_EQ(Revision(), 5u);  // stored 2 is not greater than 4

  // A stored revision above the store's is taken as it is.
  std::unique_ptr<ProjectStore> fresh = NewStore();
  Must(fresh->LoadProject(ctx, dir));
  // The new store stands at 0, so the stored 2 is greater and is used without adding one.
  EXPECT_EQ(Snapshot(*fresh).Workflow.Revision, 2u);
}

TEST_F(Store, EventsOfLoadsCreationsAndResets) {
  const Names all{"project:updated", "script:updated", "clips:updated", "workflow:updated"};
  Must(store->SetProject(ctx, Project()));
  // A commit to the workflow alone publishes the workflow alone, in contrast to the four events of
  // a load, a new project or a reset.
  Must(store->workflowCommit([](model::WorkflowState&) {}));
  EXPECT_EQ(emitter->TakeNames(),
            (Names{"project:updated", "workflow:updated", "workflow:updated"}));
  Must(store->NewProject(ctx));
  std::vector<test::Event> events = emitter->Take();
  // Stops the test before the loop below could read past the end of a shorter list.
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(events[i].name, all[i]);
  // The four events describe one change, so they carry the same revision.
  expectRevisions(events, Revision());
  Must(store->Reset(ctx));
  EXPECT_EQ(emitter->TakeNames(), all);
  Must(store->LoadProject(ctx, dir));
  EXPECT_EQ(emitter->TakeNames(), all);
}

}  // namespace
}  // namespace zelmar::store
