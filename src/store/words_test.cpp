// The words of the cues: which ones the transcription, the cleanup, the
// split and the user's edits leave to a cue.
#include "store/internal/words.h"

#include <gtest/gtest.h>

#include "store/testing/test_pipeline.h"

namespace zelmar::store {
namespace {

using model::Script;
using model::SubtitleSegment;
using WordList = json::List<model::TimedWord>;

TEST(CueWords, SpellingIgnoresCaseSpacesAndPunctuation) {
  struct Case {
    const char* text;
    WordList words;
    bool want;
  };
  const Case cases[] = {
      {"Hello, world!", {{"hello", 0, 1}, {"world", 1, 2}}, true},
      {"“Don’t” — stop…", {{"don't", 0, 1}, {"stop", 1, 2}}, true},
      {"Привет, МИР. Ёлка", {{"привет", 0, 1}, {"мир", 1, 2}, {"ёлка", 2, 3}}, true},
      {"Blåbær og ØL", {{"blåbær", 0, 1}, {"og", 1, 2}, {"øl", 2, 3}}, true},
      {"ZAŻÓŁĆ GĘŚLĄ", {{"zażółć", 0, 1}, {"gęślą", 1, 2}}, true},
      {"It's 10:30", {{"its", 0, 1}, {"1030", 1, 2}}, true},
      {"Hello word", {{"hello", 0, 1}, {"world", 1, 2}}, false},
      {"Hello", {{"hello", 0, 1}, {"world", 1, 2}}, false},
      {"Hello world", {{"hello", 0, 1}}, false},
      {"Hei verden", {{"hello", 0, 1}, {"world", 1, 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(internal::SpellsWords(c.text, c.words), c.want);
  }
}

TEST(CueWords, CleanupKeepsTheHeardWordsWhereTheCleanedTextSpellsThem) {
  Script heard;
  heard.Segments = {
      {"a", 0, 1000, "so we begin", {{"so", 0, 200}, {"we", 200, 400}, {"begin", 400, 1000}}},
      {"b", 1000, 2000, "there house", {{"there", 1000, 1500}, {"house", 1500, 2000}}},
      {"c", 2000, 3000, "the end", {{"the", 2000, 2500}, {"end", 2500, 3000}}},
      {"d", 3000, 4000, "no words"},
  };
  Script cleaned = heard;
  cleaned.Segments[0].Text = "So, we begin.";
  cleaned.Segments[0].Words = {{"so", 0, 1000}};  // the answer's own words are not taken
  cleaned.Segments[1].Text = "Their house.";
  cleaned.Segments[2].ID = "other";
  cleaned.Segments[3].Text = "No words.";
  internal::CarryCleanupWords(heard, cleaned, /*translated=*/false);
  EXPECT_EQ(cleaned.Segments[0].Words, heard.Segments[0].Words);
  EXPECT_TRUE(cleaned.Segments[1].Words.empty()) << "a changed word";
  EXPECT_TRUE(cleaned.Segments[2].Words.empty()) << "another cue";
  EXPECT_TRUE(cleaned.Segments[3].Words.empty());

  Script translated = heard;  // even a text the translation left as it was
  internal::CarryCleanupWords(heard, translated, /*translated=*/true);
  for (const SubtitleSegment& s : translated.Segments) EXPECT_TRUE(s.Words.empty()) << s.ID;
}

class CueWordsInStore : public test::PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    transcriber->script = ScriptOf({
        {"", 0, 20000, "first words", {{"first", 0, 9000}, {"words", 9000, 20500}}},
        {"", 20000, 40000, "more words", {{"more", 20000, 30000}, {"words", 30000, 40000}}},
        {"", 40000, 60000, "last words", {{"last", 40000, 50000}, {"words", 50000, 60000}}},
    });
  }

  const WordList first{{"first", 0, 9000}, {"words", 9000, 20000}};  // fitted into its cue
  const WordList& heard(size_t i) { return transcriber->script.Segments[i].Words; }
};

TEST_F(CueWordsInStore, TranscribedWordsGoThroughCleanupSplitAndLoad) {
  cleaner->rewrite = [](Script& s) {
    s.Segments[1].Text = "MORE WORLDS";
    s.Segments[2].Words = {{"stale", 40000, 41000}};
  };
  Ready();
  RunStage("extraction");
  Script script = Snapshot().Script;
  ASSERT_EQ(script.Segments.size(), 3u);
  EXPECT_EQ(script.Segments[0].Words, first);
  EXPECT_TRUE(script.Segments[1].Words.empty()) << "the cleanup changed a word";
  EXPECT_EQ(script.Segments[2].Words, heard(2));
  for (const SubtitleSegment& s : cleaner->received.Segments) {
    EXPECT_TRUE(s.Words.empty()) << "the cleanup request carries texts only";
  }

  RunStage("splitting");
  json::List<model::Clip> clips = Snapshot().Clips;
  ASSERT_EQ(clips.size(), 3u);
  for (size_t i = 0; i < clips.size(); ++i) {
    ASSERT_EQ(clips[i].Segments.size(), 1u);
    EXPECT_EQ(clips[i].Segments[0], script.Segments[i]) << i;
  }
  model::StateSnapshot loaded = LoadFresh();
  EXPECT_EQ(loaded.Script, script);
  EXPECT_EQ(loaded.Clips[2].Segments, clips[2].Segments);
}

TEST_F(CueWordsInStore, ATranslationHasNoWords) {
  model::ProjectData p = Project(video);
  p.TargetTimeSec = 20;
  p.TranslateTo = "nb";
  Must(store->SetProject(ctx, p));
  RunStage("extraction");
  Script script = Snapshot().Script;
  ASSERT_EQ(script.Segments.size(), 3u);
  for (const SubtitleSegment& s : script.Segments) EXPECT_TRUE(s.Words.empty()) << s.Text;
}

TEST_F(CueWordsInStore, AScriptEditKeepsTheWordsOfUnchangedTextsOnly) {
  Ready();
  RunStage("extraction");
  Script edit = Snapshot().Script;
  // As the interface sends it: a cue without its words, one edited with its
  // earlier words still attached, one with new times, and a new cue whose
  // words the store cannot have made.
  edit.Segments[0].Words = WordList();
  edit.Segments[1].Text = "MORE NERDS";
  edit.Segments[2].EndMs = 55000;
  edit.Segments.push_back({"", 60000, 61000, "new", {{"new", 60000, 61000}}});
  Must(store->SetScript(ctx, edit));

  Script stored = Snapshot().Script;
  ASSERT_EQ(stored.Segments.size(), 4u);
  EXPECT_EQ(stored.Segments[0].Words, first);
  EXPECT_TRUE(stored.Segments[1].Words.empty()) << "an edited text";
  EXPECT_EQ(stored.Segments[2].Words, (WordList{{"last", 40000, 50000}, {"words", 50000, 55000}}));
  EXPECT_TRUE(stored.Segments[3].Words.empty()) << "a cue the transcription did not make";
  EXPECT_EQ(LoadFresh().Script, stored);

  // The edited cue does not get its words back by being sent with them again.
  edit.Segments[1].Words = heard(1);
  Must(store->SetScript(ctx, edit));
  EXPECT_TRUE(Snapshot().Script.Segments[1].Words.empty());
}

TEST_F(CueWordsInStore, ClipEditsKeepTheWordsOfUnchangedTextsOnly) {
  Ready();
  RunStage("extraction");
  RunStage("splitting");
  const Script script = Snapshot().Script;

  // The first clip widened over the second cue, its own cue sent without
  // words: it keeps them, and the cue that joins brings the script's.
  model::ClipEdit widened{0, 40000, {script.Segments[0]}};
  widened.Segments[0].Words = WordList();
  Must(store->UpdateClipContent(ctx, 0, widened));
  model::Clip clip = Snapshot().Clips[0];
  ASSERT_EQ(clip.Segments.size(), 2u);
  EXPECT_EQ(clip.Segments[0].Words, first);
  EXPECT_EQ(clip.Segments[1].Words, heard(1));

  // An edited text loses its words, whatever the edit sends.
  model::ClipEdit retyped{20000, 40000, {script.Segments[1]}};
  retyped.Segments[0].Text = "MORE NERDS";
  Must(store->UpdateClipContent(ctx, 1, retyped));
  EXPECT_TRUE(Snapshot().Clips[1].Segments[0].Words.empty());

  json::List<model::Clip> clips = Snapshot().Clips;
  clips[0].Segments[0].Words = WordList();
  clips[2].Segments[0].Text = "LAST NERDS";
  Must(store->SetClips(ctx, clips));
  json::List<model::Clip> stored = Snapshot().Clips;
  EXPECT_EQ(stored[0].Segments[0].Words, first);
  EXPECT_EQ(stored[0].Segments[1].Words, heard(1));
  EXPECT_TRUE(stored[2].Segments[0].Words.empty());
  EXPECT_EQ(LoadFresh().Clips[0].Segments, stored[0].Segments);
}

}  // namespace
}  // namespace zelmar::store
