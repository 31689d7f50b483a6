// Java data services through the module's JNI natives, on one JVM started with -Xcheck:jni: a
// Java adapter pushes documents into an input card, a Java service receives an output
// traversal, and the test checks what the engine's side receives. The JVM's own messages are
// captured; any "WARNING" of the JNI checker fails the test.
#include <jni.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/qpi/qpi.h"
#include "tests/platform/engine/engine_fixture.h"
#include "tests/xmlmodule/module_loader.h"
#include "tests/xmlmodule/engine_walk_map.h"
#include "tests/xmlmodule/xds_engine_objects.h"
#include "tests/xmlmodule/xds_engine_traversal.h"
#include "tests/xmlmodule/xds_test_service.h"
#include "tests/xmlmodule/xml_card_fixture.h"

// The JVM takes SIGSEGV for its own checks; the sanitizer must leave that signal to it. The
// JVM's own allocations are never given back (it is never destroyed), nor the inflaters of the
// class path's jars, which Java code owns.
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjli.so\nleak:libjava.so\nleak:libzip.so\nleak:libz.so\n";
}

using lvx::testing::TestIoTable;
using lvx::testing::XdsStep;
using lvx::testing::XdsTraversal;
using lvx::testing::XmlCardFixture;
using lvx::testing::XmlModule;

namespace {

// ---- the JVM, started once per process ----

std::mutex gOutputLock;
std::string gJvmOutput;

jint JNICALL CaptureJvmOutput(FILE* stream, const char* format, va_list args) {
  char text[4096];
  const int n = vsnprintf(text, sizeof text, format, args);
  {
    std::lock_guard<std::mutex> hold(gOutputLock);
    gJvmOutput += text;
  }
  fputs(text, stream ? stream : stderr);
  return n;
}

std::string JvmOutput() {
  std::lock_guard<std::mutex> hold(gOutputLock);
  return gJvmOutput;
}

// lvxtest.AdapterProperties.text: what the platform gives a Java adapter of its adapter object.
jstring JNICALL AdapterText(JNIEnv* env, jclass, jlong adapter, jint id) {
  const char* text = nullptr;
  if (qpiPropertyGetText(reinterpret_cast<QPIOBJECT>(adapter), static_cast<uint32_t>(id), 0, &text, nullptr) != 0 ||
      !text || !*text)
    return nullptr;
  return env->NewStringUTF(text);
}

JavaVM* gVm = nullptr;

JNIEnv* Jvm() {
  if (!gVm) {
    std::string classPath = std::string("-Djava.class.path=") + LVX_JAVA_CLASS_PATH;
    std::string libraryPath = std::string("-Djava.library.path=") + LVX_LIB_DIR;
    JavaVMOption options[5];
    options[0].optionString = const_cast<char*>("-Xcheck:jni");
    options[1].optionString = classPath.data();
    options[2].optionString = libraryPath.data();
    options[3].optionString = const_cast<char*>("vfprintf");
    options[3].extraInfo = reinterpret_cast<void*>(&CaptureJvmOutput);
    options[4].optionString = const_cast<char*>("-Xmx128m");
    JavaVMInitArgs args;
    args.version = JNI_VERSION_1_8;
    args.nOptions = 5;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    JNIEnv* env = nullptr;
    if (JNI_CreateJavaVM(&gVm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
      gVm = nullptr;
      return nullptr;
    }
    jclass properties = env->FindClass("lvxtest/AdapterProperties");
    JNINativeMethod text = {const_cast<char*>("text"), const_cast<char*>("(JI)Ljava/lang/String;"),
                            reinterpret_cast<void*>(&AdapterText)};
    if (!properties || env->RegisterNatives(properties, &text, 1) != 0) return nullptr;
    env->DeleteLocalRef(properties);
  }
  void* env = nullptr;
  return gVm->GetEnv(&env, JNI_VERSION_1_8) == JNI_OK ? static_cast<JNIEnv*>(env) : nullptr;
}

// The test's own local references go with a frame, as a native method's would.
class LocalFrame {
 public:
  explicit LocalFrame(JNIEnv* env) : env_(env) { env_->PushLocalFrame(64); }
  ~LocalFrame() { env_->PopLocalFrame(nullptr); }

 private:
  JNIEnv* env_;
};

// ---- the engine's side of an input card ----

using lvx::testing::XdsObjects;

const char* const kTree = lvx::testing::kXdsTree;

class JavaBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    env = Jvm();
    ASSERT_NE(env, nullptr) << "the JVM did not start";
    outputBefore = JvmOutput().size();
    testFrame = std::make_unique<LocalFrame>(env);
    ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
    tree = XmlCardFixture::Tree(kTree);
    for (const auto& t : tree.types) names.push_back(t.name);
    objects.names = &names;
    f = std::make_unique<XmlCardFixture>(tree, 1, 1);
    map = f->AttachPlatformMap();
    ASSERT_NE(map, nullptr);
    f->info()->context[1] = reinterpret_cast<uintptr_t>(&objects);
    f->info()->validation.beginObjectFn = &XdsObjects::Begin;
    f->info()->validation.endObjectFn = &XdsObjects::End;
    f->info()->validation.traverseOutputFn = &XdsTraversal::Traverse;
    QPIOBJECT card = nullptr;
    ASSERT_EQ(qpiMapGetInputCardObject(map, 1, &card), 0);
    ASSERT_EQ(qpiCardGetAdapterObject(card, &inputAdapter), 0);
    ASSERT_EQ(qpiMapGetOutputCardObject(map, 1, &card), 0);
    ASSERT_EQ(qpiCardGetAdapterObject(card, &outputAdapter), 0);
    Input();
  }

  void TearDown() override {
    XdsTraversal::Current() = nullptr;
    if (!env || !f) return;
    for (QPIOBJECT a : {inputAdapter, outputAdapter})
      if (a && qpiAsBase(a)->GetJavaInstance()) {
        env->DeleteGlobalRef(static_cast<jobject>(qpiAsBase(a)->GetJavaInstance()));
        qpiAsBase(a)->SetJavaInstance(nullptr);
      }
    m.TerminateMap(f->Select(0));
    m.TerminateLibrary(nullptr);
    EXPECT_FALSE(env->ExceptionCheck());
    testFrame.reset();
    const std::string output = JvmOutput().substr(outputBefore);
    EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
  }

  // Selects the input card with an engine buffer of 100 bytes, or the output card.
  tagExitParamStruct* Input() {
    tagExitParamStruct* e = f->Select(0, std::string(100, ' '));
    f->instance()->windowStart = f->instance()->windowEnd = 0;
    return e;
  }
  tagExitParamStruct* Output() { return f->Select(1); }

  std::string Stream() {
    QPIOBJECT stream = nullptr;
    qpiPropertyGetObject(inputAdapter, QPI_PROP_INPUT_STREAM, 0, &stream);
    uint32_t size = 0;
    qpiStreamGetSize(stream, &size);
    std::string out(size, '\0');
    qpiStreamSeek(stream, 0, 0);
    qpiStreamRead(stream, out.data(), size, nullptr);
    return out;
  }

  std::string Handle(QPIOBJECT adapter) {
    const char* text = nullptr;
    qpiPropertyGetText(adapter, 330, 0, &text, nullptr);
    return text ? text : "";
  }

  // Fails the test (clearing it) when the last Java call threw.
  void NoException() {
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      env->ExceptionClear();
      ADD_FAILURE() << "a Java exception reached the test";
    }
  }

  jclass Class(const char* name) {
    jclass c = env->FindClass(name);
    NoException();
    return c;
  }

  // A TestInputAdapter of the input card with a script (a local reference).
  jobject NewAdapter(const std::vector<std::string>& script) {
    jclass string = Class("java/lang/String");
    jobjectArray items = env->NewObjectArray(static_cast<jsize>(script.size()), string, nullptr);
    for (size_t i = 0; i < script.size(); ++i)
      env->SetObjectArrayElement(items, static_cast<jsize>(i), env->NewStringUTF(script[i].c_str()));
    jclass c = Class("lvxtest/TestInputAdapter");
    jobject adapter = env->NewObject(c, env->GetMethodID(c, "<init>", "(J[Ljava/lang/String;)V"),
                                     reinterpret_cast<jlong>(inputAdapter), items);
    NoException();
    return adapter;
  }

  // A TestOutputService of the output card (a local reference).
  jobject NewService(int throwAt = 0) {
    jclass c = Class("lvxtest/TestOutputService");
    jobject service = env->NewObject(c, env->GetMethodID(c, "<init>", "(JI)V"), reinterpret_cast<jlong>(outputAdapter),
                                     static_cast<jint>(throwAt));
    NoException();
    return service;
  }

  // What the platform does for a Java adapter: its adapter object carries the Java object.
  void Carry(QPIOBJECT adapter, jobject object) {
    if (void* old = qpiAsBase(adapter)->GetJavaInstance()) env->DeleteGlobalRef(static_cast<jobject>(old));
    qpiAsBase(adapter)->SetJavaInstance(object ? env->NewGlobalRef(object) : nullptr);
  }

  int CallInt(jobject object, const char* method, const char* signature, ...) {
    jmethodID id = env->GetMethodID(env->GetObjectClass(object), method, signature);
    va_list args;
    va_start(args, signature);
    const jint rc = env->CallIntMethodV(object, id, args);
    va_end(args);
    NoException();
    return rc;
  }

  std::string CallString(jobject object, const char* method) {
    auto s = static_cast<jstring>(
        env->CallObjectMethod(object, env->GetMethodID(env->GetObjectClass(object), method, "()Ljava/lang/String;")));
    NoException();
    if (!s) return "(null)";
    const char* chars = env->GetStringUTFChars(s, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(s, chars);
    return out;
  }

  // Runs body as an input traversal of the exit block's card: the natives take events only from
  // the thread of a running traversal.
  void InTraversal(tagExitParamStruct* exit, const std::function<void()>& body) {
    tagExternalDataServiceHandler block{};
    block.userContext = const_cast<std::function<void()>*>(&body);
    block.traverseInputFn = [](tagExternalDataServiceHandler* b) {
      (*static_cast<const std::function<void()>*>(b->userContext))();
      return 0;
    };
    m.InitiateInputTraversal(exit, &block);
    m.ValidateXDSInput(exit);
  }

  std::string AnswersFor(const char* handle) {
    jclass c = Class("lvxtest/TestInputAdapter");
    jstring text = handle ? env->NewStringUTF(handle) : nullptr;
    auto r = static_cast<jstring>(env->CallStaticObjectMethod(
        c, env->GetStaticMethodID(c, "answersFor", "(Ljava/lang/String;)Ljava/lang/String;"), text));
    NoException();
    const char* chars = env->GetStringUTFChars(r, nullptr);
    std::string out(chars);
    env->ReleaseStringUTFChars(r, chars);
    return out;
  }

  // Binds a Java adapter with a script to the input card, as the platform and the adapter do:
  // the host takes the card's data-service handler (which hands the handle out), the adapter
  // object carries the Java object, and the Java adapter binds itself with the handle.
  jobject BindAdapter(const std::vector<std::string>& script, int* bound = nullptr) {
    jobject adapter = NewAdapter(script);
    Carry(inputAdapter, adapter);
    EXPECT_NE(m.GetCoreEngineHandler(Input(), 1), nullptr);
    const int rc = CallInt(adapter, "bind", "()I");
    if (bound)
      *bound = rc;
    else
      EXPECT_EQ(rc, 0);
    return adapter;
  }

  JNIEnv* env = nullptr;
  std::unique_ptr<LocalFrame> testFrame;  // the test's local references
  size_t outputBefore = 0;
  XmlModule m;
  lvx::engine::TypeTree tree;
  std::vector<std::string> names;
  XdsObjects objects;
  std::unique_ptr<XmlCardFixture> f;
  QPIOBJECT map = nullptr;
  QPIOBJECT inputAdapter = nullptr;
  QPIOBJECT outputAdapter = nullptr;
};

// The document of the C service tests, pushed from Java.
const std::vector<std::string> kDocument = {"S", "<root", "<a", "c:xy", ">a", "<b", "c3:12345", ">b", "<c", ">c",
                                            "<a", "c:z", ">a", "<nothing", ">root", "E"};
const std::vector<std::string> kDocumentObjects = {
    "begin Root@0 id=1", "begin Seq@0 id=2", "begin A@0 id=3", "end id=3 length=2", "begin G@2 id=4",
    "begin B@2 id=5",    "end id=5 length=3", "begin C@5 id=6", "end id=6 length=0", "end id=4 length=3",
    "begin A@5 id=7",    "end id=7 length=1", "end id=2 length=6", "end id=1 length=6",
};
const char* const kDocumentAnswers = "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0]";

}  // namespace

#ifndef LVX_JAVA_WITHOUT_ITEM_CLASS

TEST_F(JavaBridge, AnAdapterPushesADocumentThroughTheNatives) {
  LocalFrame frame(env);
  jobject adapter = BindAdapter(kDocument);
  // The handle the adapter found is the block's address as "%p" writes it.
  char expected[32];
  snprintf(expected, sizeof expected, "%p", static_cast<void*>(f->exit()));
  EXPECT_EQ(Handle(inputAdapter), expected);
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallString(adapter, "answers"), kDocumentAnswers);
  EXPECT_EQ(CallInt(adapter, "traversals", "()I"), 1);
  EXPECT_EQ(objects.lines, kDocumentObjects);
  EXPECT_EQ(Stream(), "xy123z");  // three of the five bytes of "12345"
  InstanceSet* in = f->instance();
  EXPECT_EQ(in->cardDataRecords[in->currentDataRecord].dataSize, 6u);
  EXPECT_EQ(in->dataStateRecord->dataStateFlags & 0x08, 0x08);
}

TEST_F(JavaBridge, CharacterDataIsNeverLongerThanTheStringsOwnBytes) {
  struct Case {
    const char* item;
    int answer;
    const char* bytes;
  };
  const Case cases[] = {
      {"c3:abcdef", 0, "abc"},     // fewer than the string has: only those
      {"c10:xy", 0, "xy"},         // more than it has: what it has
      {"c0:abc", 0, ""},           //
      {"c5:\xC3\xA9", 0, "\xC3\xA9"},  // e-acute: two bytes in the JVM's UTF-8
      {"c1:\xC3\xA9", 0, "\xC3"},  // the length is in bytes, not characters
      {"c-1:q", -1, ""},           // a negative length is refused
  };
  std::vector<std::string> script = {"S"};
  std::string answers = "[0", bytes;
  for (const Case& c : cases) {
    script.push_back(c.item);
    answers += ", " + std::to_string(c.answer);
    bytes += c.bytes;
  }
  LocalFrame frame(env);
  jobject adapter = BindAdapter(script);
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallString(adapter, "answers"), answers + "]");
  EXPECT_EQ(Stream(), bytes);
}

TEST_F(JavaBridge, HandlesTheModuleDidNotHandOutAnswerMinusOne) {
  LocalFrame frame(env);
  BindAdapter({"S"});
  const std::string live = Handle(inputAdapter);
  ASSERT_EQ(live.rfind("0x", 0), 0u) << live;
  const std::string none = "[-1, -1, -1, -1, -1, -1]";
  // Asked during a traversal of a card of another map, so that only the handle can refuse them.
  XmlCardFixture other(XmlCardFixture::Tree(kTree), 1, 0);
  auto answers = [&](const char* handle, tagExitParamStruct* exit) {
    std::string out;
    InTraversal(exit ? exit : other.exit(), [&] { out = AnswersFor(handle); });
    return out;
  };
  EXPECT_EQ(answers(nullptr, nullptr), none) << "a null handle";
  const std::string texts[] = {"", "zz", "0x", "-1", "0x0", live + "0", " " + live, live + " ",
                               "0x" + std::string(20, 'f')};
  for (const std::string& text : texts) EXPECT_EQ(answers(text.c_str(), nullptr), none) << "handle \"" << text << "\"";
  EXPECT_TRUE(objects.lines.empty());
  EXPECT_EQ(Stream(), "");
  // The live block's address is taken without its "0x" too (the output traversal has no steps
  // and gives the engine's result); once the map has ended, it is refused.
  XdsTraversal empty;
  XdsTraversal::Current() = &empty;
  EXPECT_EQ(answers(live.substr(2).c_str(), Input()), "[0, 7, 0, 0, 0, 0]");
  EXPECT_EQ(Stream(), "x");
  m.TerminateMap(Input());
  EXPECT_EQ(answers(live.c_str(), nullptr), none);
  EXPECT_EQ(Stream(), "x");
  // Outside a traversal even a live handle's events are refused.
  BindAdapter({"S"});
  EXPECT_EQ(AnswersFor(Handle(inputAdapter).c_str()), "[0, 7, -1, -1, -1, -1]");
  m.TerminateMap(other.exit());
}

TEST_F(JavaBridge, AnAdapterThatThrowsFailsTheCardAndLeavesNoExceptionPending) {
  LocalFrame frame(env);
  jobject adapter = BindAdapter({"S", "<a", "c:q", "!", ">a", "E"});
  EXPECT_EQ(m.ValidateXDSInput(Input()), -1);
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_EQ(CallString(adapter, "answers"), "[0, 0, 0]");  // the events before the throw arrived
  EXPECT_EQ(objects.lines, (std::vector<std::string>{"begin Root@0 id=1", "begin Seq@0 id=2", "begin A@0 id=3"}));
  // The handler goes on serving the card: the next document of a bound adapter arrives whole.
  jobject again = BindAdapter({"S", "<a", "c:r", ">a", "E"});
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallString(again, "answers"), "[0, 0, 0, 0, 0]");
  EXPECT_EQ(Stream(), "qr");
}

TEST_F(JavaBridge, AfterATraversalThatFailedTheNextDocumentStartsClean) {
  LocalFrame frame(env);
  BindAdapter({"S", "<a", "c:xy", "!"});
  EXPECT_EQ(m.ValidateXDSInput(Input()), -1);
  jobject again = BindAdapter({"S", "<b", "c:1", ">b", ">root", "E"});
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallString(again, "answers"), "[0, 0, 0, 0, 0, 0]");
  EXPECT_EQ(objects.lines, (std::vector<std::string>{
                               "begin Root@0 id=1", "begin Seq@0 id=2", "begin A@0 id=3",  // the failed card
                               "begin Root@0 id=4", "begin Seq@0 id=5", "begin G@0 id=6", "begin B@0 id=7",
                               "end id=7 length=1", "end id=6 length=1", "end id=5 length=1", "end id=4 length=1",
                           }));
}

TEST_F(JavaBridge, EventsFromAnotherJavaThreadAreRefusedAtOnce) {
  LocalFrame frame(env);
  // The adapter's worker threads push while traverseInput() waits for them: refused, no wait.
  jobject adapter = BindAdapter({"S", "&<a", "<a", "&c:zz", "c:q", "&>a", ">a", "E"});
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallString(adapter, "answers"), "[0, -1, 0, -1, 0, -1, 0, 0]");
  EXPECT_EQ(Stream(), "q");
  EXPECT_EQ(objects.lines, (std::vector<std::string>{"begin Root@0 id=1", "begin Seq@0 id=2", "begin A@0 id=3",
                                                     "end id=3 length=1", "end id=2 length=1", "end id=1 length=1"}));
}

TEST_F(JavaBridge, ElementNamesThatAreNotAsciiFindTheirTypes) {
  LocalFrame frame(env);
  // Java hands the natives its modified UTF-8: U+10000 comes as two three-byte surrogates.
  jobject adapter = BindAdapter({"S", "<caf\xC3\xA9", ">caf\xC3\xA9", "<\xE6\x97\xA5\xE6\x9C\xAC", ">x",
                                 "<\xED\xA0\x80\xED\xB0\x80x", ">x", "<a urn:\xC3\xA9", ">a", "<", "E"});
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallString(adapter, "answers"), "[0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0]");
  EXPECT_EQ(objects.lines, (std::vector<std::string>{
                               "begin Root@0 id=1", "begin Seq@0 id=2", "begin Cafe@0 id=3", "end id=3 length=0",
                               "begin Kanji@0 id=4", "end id=4 length=0", "begin Wide@0 id=5", "end id=5 length=0",
                               "begin Accented@0 id=6", "end id=6 length=0", "end id=2 length=0",
                               "end id=1 length=0",
                           }));
}

TEST_F(JavaBridge, AnEngineThreadTheJvmDoesNotKnowIsAttachedForTheTraversalOnly) {
  LocalFrame frame(env);
  jobject adapter = BindAdapter(kDocument);
  int rc = -100;
  jint afterwards = JNI_OK;
  tagExitParamStruct* e = Input();
  std::thread engine([&] {
    rc = m.ValidateXDSInput(e);
    void* threadEnv = nullptr;
    afterwards = gVm->GetEnv(&threadEnv, JNI_VERSION_1_8);
  });
  engine.join();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(afterwards, JNI_EDETACHED);
  EXPECT_EQ(CallString(adapter, "answers"), kDocumentAnswers);
  EXPECT_EQ(objects.lines, kDocumentObjects);
}

TEST_F(JavaBridge, AnInputCardWithoutAUsableJavaObjectIsNotBound) {
  LocalFrame frame(env);
  struct Case {
    const char* what;
    bool object;  // the adapter object carries a plain java.lang.Object (else nothing)
  };
  for (const Case c : {Case{"no Java object", false}, Case{"no traverseInput()", true}}) {
    jobject adapter = NewAdapter({"S", "E"});
    jobject carried = nullptr;
    if (c.object) carried = env->AllocObject(Class("java/lang/Object"));
    Carry(inputAdapter, carried);
    ASSERT_NE(m.GetCoreEngineHandler(Input(), 1), nullptr);
    EXPECT_EQ(CallInt(adapter, "bind", "()I"), -1) << c.what;
    EXPECT_EQ(m.ValidateXDSInput(Input()), -1) << c.what;  // no service: no document, the card fails
    EXPECT_EQ(CallInt(adapter, "traversals", "()I"), 0) << c.what;
  }
  EXPECT_TRUE(objects.lines.empty());
}

TEST_F(JavaBridge, AServiceReceivesEveryEventOfAnOutputTraversal) {
  f->namespaceList = "urn:x p";  // no declarations on the Java route
  XdsTraversal t;
  t.steps = {
      {'D', 257, 0, "doc", "", nullptr},
      {'P', 257, 0, "doc", "", nullptr},
      {'p', 257, 0, "doc", "", nullptr},
      {'<', 259, 1, "a", "p", "urn:x"},
      {'c', 259, 1, "a", "p", "urn:x"},
      {'<', 257, 2, "g", "", nullptr},  // a kind the C route holds back; no URI: the item keeps urn:x
      {'>', 257, 2, "g", "", nullptr},
      {'<', 260, 2, "id\xC3\xA9", "", nullptr},  // a non-ASCII name
      {'>', 260, 2, "id\xC3\xA9", "", nullptr},
      {'<', 260, 2, "x\xFF", "", nullptr},  // a byte that UTF-8 has not: U+FFFD
      {'>', 260, 2, "x\xFF", "", nullptr},
      {'>', 259, 1, "a", "p", "urn:x"},
      {'d', 257, 0, "doc", "", nullptr},
  };
  const std::string log =
      "startDocument doc uri=null complex=false attr=false level=0 iteration=1\n"
      "startProlog doc uri=null complex=false attr=false level=0 iteration=1\n"
      "endProlog doc uri=null complex=false attr=false level=0 iteration=1\n"
      "startElement p:a uri=urn:x complex=true attr=false level=1 iteration=1\n"
      "docCharacters p:a uri=urn:x complex=false attr=false level=1 iteration=1 data=1<2 length=3 flag=0\n"
      "startElement g uri=urn:x complex=true attr=false level=2 iteration=1\n"
      "endElement g uri=urn:x complex=true attr=false level=2 iteration=1\n"
      "startElement id\xC3\xA9 uri=urn:x complex=true attr=false level=2 iteration=1\n"
      "endElement id\xC3\xA9 uri=urn:x complex=true attr=false level=2 iteration=1\n"
      "startElement x\xEF\xBF\xBD uri=urn:x complex=true attr=false level=2 iteration=1\n"
      "endElement x\xEF\xBF\xBD uri=urn:x complex=true attr=false level=2 iteration=1\n"
      "endElement p:a uri=urn:x complex=true attr=false level=1 iteration=1\n"
      "endDocument doc uri=urn:x complex=false attr=false level=0 iteration=1\n";
  // The service passes itself, or the output card's adapter object carries it.
  for (bool passItself : {true, false}) {
    LocalFrame frame(env);
    jobject service = NewService();
    Carry(outputAdapter, passItself ? nullptr : service);
    t.answers.clear();
    XdsTraversal::Current() = &t;
    ASSERT_NE(m.GetCoreEngineHandler(Output(), 2), nullptr);
    EXPECT_EQ(CallInt(service, "run", "(Z)I", static_cast<jboolean>(passItself)), 7);  // the engine's result
    // The service's answers (the number of its event) reach the engine; void methods give 0.
    EXPECT_EQ(t.answers, (std::vector<int>{1, 2, 0, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0}));
    EXPECT_TRUE(t.contextKept);
    EXPECT_EQ(CallString(service, "log"), log);
  }
}

TEST_F(JavaBridge, EventsOfMethodsAServiceLacksAnswerZero) {
  XdsTraversal t;
  t.steps = {{'D', 257, 0, "doc", "", nullptr}, {'<', 259, 1, "a", "", nullptr}, {'c', 259, 1, "a", "", nullptr},
             {'>', 259, 1, "a", "", nullptr},   {'d', 257, 0, "doc", "", nullptr}};
  XdsTraversal::Current() = &t;
  LocalFrame frame(env);
  // The output card's adapter carries an object with none of the event methods.
  Carry(outputAdapter, env->AllocObject(Class("java/lang/Object")));
  jobject caller = NewService();
  ASSERT_NE(m.GetCoreEngineHandler(Output(), 2), nullptr);
  EXPECT_EQ(CallInt(caller, "run", "(Z)I", static_cast<jboolean>(false)), 7);
  EXPECT_EQ(t.answers, (std::vector<int>{0, 0, 0, 0, 0}));
  EXPECT_EQ(CallString(caller, "log"), "");
}

TEST_F(JavaBridge, ALongTraversalKeepsEachEventsJavaObjectsToThatEvent) {
  // Strings and byte arrays made for an event are gone after it: a traversal of any length stays
  // within the local references a native call may hold.
  XdsTraversal t;
  t.steps.push_back({'D', 257, 0, "doc", "", "urn:x"});
  for (int i = 0; i < 300; ++i) t.steps.push_back({'c', 259, 1, "a", "p", "urn:x"});
  t.steps.push_back({'d', 257, 0, "doc", "", "urn:x"});
  XdsTraversal::Current() = &t;
  LocalFrame frame(env);
  jobject service = NewService();
  ASSERT_NE(m.GetCoreEngineHandler(Output(), 2), nullptr);
  EXPECT_EQ(CallInt(service, "run", "(Z)I", static_cast<jboolean>(true)), 7);
  ASSERT_EQ(t.answers.size(), 302u);
  EXPECT_EQ(t.answers[300], 301);
}

TEST_F(JavaBridge, AServiceThatThrowsGetsMinusOneAndLeavesNoExceptionPending) {
  XdsTraversal t;
  t.steps = {{'D', 257, 0, "doc", "", nullptr}, {'<', 259, 1, "a", "", nullptr}, {'c', 259, 1, "a", "", nullptr},
             {'>', 259, 1, "a", "", nullptr},   {'d', 257, 0, "doc", "", nullptr}};
  XdsTraversal::Current() = &t;
  LocalFrame frame(env);
  for (int throwAt : {2, 5}) {  // an element start, and the end of the document (a void method)
    t.answers.clear();
    jobject service = NewService(throwAt);
    ASSERT_NE(m.GetCoreEngineHandler(Output(), 2), nullptr);
    EXPECT_EQ(CallInt(service, "run", "(Z)I", static_cast<jboolean>(true)), 7);  // no exception in Java either
    std::vector<int> answers = {1, 2, 3, 4, 0};
    answers[throwAt - 1] = -1;
    EXPECT_EQ(t.answers, answers) << "throwing at event " << throwAt;
  }
}

TEST_F(JavaBridge, BindingOneRouteDropsTheOther) {
  LocalFrame frame(env);
  // Input: a C service bound after the Java adapter is the one that pushes, and the reverse.
  XdsTestService c;
  const XdsTestEvent cEvents[] = {{'S', nullptr, nullptr, nullptr, 0}, {'c', nullptr, nullptr, "C", 1},
                                  {'E', nullptr, nullptr, nullptr, 0}};
  memset(&c, 0, sizeof c);
  c.startDocument = m.StartDocument;
  c.endDocument = m.EndDocument;
  c.startElement = m.StartElement;
  c.endElement = m.EndElement;
  c.docCharacters = m.DocCharacters;
  c.events = cEvents;
  c.count = 3;
  tagExternalDataServiceHandler cBlock;
  memset(&cBlock, 0, sizeof cBlock);
  cBlock.userContext = &c;
  cBlock.traverseInputFn = &XdsTestTraverseInput;

  jobject java = BindAdapter({"S", "c:J", "E"});
  EXPECT_EQ(m.InitiateInputTraversal(Input(), &cBlock), 0);
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallInt(java, "traversals", "()I"), 0);
  EXPECT_EQ(CallInt(java, "bind", "()I"), 0);
  EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
  EXPECT_EQ(CallInt(java, "traversals", "()I"), 1);
  EXPECT_EQ(Stream(), "CJ");

  // Output: after a Java service, a C service without an element-start callback: those events
  // do not reach the old Java service (they answer 0). After it, a Java service gets every event.
  XdsTraversal t;
  t.steps = {{'D', 257, 0, "doc", "", nullptr}, {'<', 259, 1, "a", "", nullptr}, {'d', 257, 0, "doc", "", nullptr}};
  XdsTraversal::Current() = &t;
  XdsTestService out;
  memset(&out, 0, sizeof out);
  jobject service = NewService();
  ASSERT_NE(m.GetCoreEngineHandler(Output(), 2), nullptr);
  EXPECT_EQ(CallInt(service, "run", "(Z)I", static_cast<jboolean>(true)), 7);
  const std::string javaLog = CallString(service, "log");
  tagExternalDataServiceHandler outBlock;
  memset(&outBlock, 0, sizeof outBlock);
  XdsTestSetOutputCallbacks(&outBlock, &out);
  outBlock.startElementFn = nullptr;
  t.answers.clear();
  EXPECT_EQ(m.InitiateOutputTraversal(Output(), &outBlock), 7);
  EXPECT_EQ(t.answers, (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(CallString(service, "log"), javaLog);
  const std::string cLog = out.log;
  EXPECT_EQ(cLog, "startDocument doc attr=0 complex=0 level=0 iteration=1\n"
                  "endDocument doc attr=0 complex=0 level=0 iteration=1\n");
  t.answers.clear();
  EXPECT_EQ(CallInt(service, "run", "(Z)I", static_cast<jboolean>(true)), 7);
  EXPECT_EQ(t.answers, (std::vector<int>{4, 5, 0}));  // the Java service's events 4 and 5
  EXPECT_EQ(std::string(out.log), cLog);  // the C service heard nothing more
}

TEST_F(JavaBridge, TheModuleHoldsNoJavaObjectOnceTheMapHasEnded) {
  jclass collectable = Class("lvxtest/Collectable");
  jmethodID watch = env->GetStaticMethodID(collectable, "watch", "(Ljava/lang/Object;)I");
  jmethodID collected = env->GetStaticMethodID(collectable, "collected", "(I)Z");
  jint adapterWatch = 0, serviceWatch = 0, itemWatch = 0;
  {
    LocalFrame frame(env);
    jobject adapter = BindAdapter({"S", "E"});
    adapterWatch = env->CallStaticIntMethod(collectable, watch, adapter);
    NoException();
    EXPECT_EQ(m.ValidateXDSInput(Input()), 0);
    XdsTraversal t;
    t.steps = {{'D', 257, 0, "doc", "", nullptr}, {'d', 257, 0, "doc", "", nullptr}};
    XdsTraversal::Current() = &t;
    jobject service = NewService();
    serviceWatch = env->CallStaticIntMethod(collectable, watch, service);
    NoException();
    ASSERT_NE(m.GetCoreEngineHandler(Output(), 2), nullptr);
    EXPECT_EQ(CallInt(service, "run", "(Z)I", static_cast<jboolean>(true)), 7);
    jobject item = env->CallObjectMethod(
        service, env->GetMethodID(env->GetObjectClass(service), "lastItem",
                                  "()Lcom/orvane/veltrane/cvl/extDataHandler/CvlItemInformation;"));
    NoException();
    ASSERT_NE(item, nullptr);
    itemWatch = env->CallStaticIntMethod(collectable, watch, item);
    NoException();
    XdsTraversal::Current() = nullptr;
  }
  m.TerminateMap(Input());
  Carry(inputAdapter, nullptr);  // the platform lets go of its adapter too
  for (auto [what, number] : {std::pair{"adapter", adapterWatch}, {"service", serviceWatch}, {"item", itemWatch}}) {
    EXPECT_TRUE(env->CallStaticBooleanMethod(collectable, collected, number)) << "the " << what << " is still held";
    NoException();
  }
}

TEST(JavaBridgeHandles, EveryDataServiceCardsAdapterIsHandedItsHandle) {
  // One exit block serves two input cards and an output card in turn: each card's adapter gets
  // the block's handle when the card's data-service handler first serves it.
  XmlModule m;
  ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
  XmlCardFixture f(XmlCardFixture::Tree(kTree), 2, 1);
  QPIOBJECT map = f.AttachPlatformMap();
  char handle[32];
  snprintf(handle, sizeof handle, "%p", static_cast<void*>(f.exit()));
  struct Card {
    uint16_t slot;
    bool input;
    uint32_t number;  // within its direction
  };
  for (const Card c : {Card{0, true, 1}, Card{1, true, 2}, Card{2, false, 1}}) {
    QPIOBJECT card = nullptr, adapter = nullptr;
    ASSERT_EQ(c.input ? qpiMapGetInputCardObject(map, c.number, &card) : qpiMapGetOutputCardObject(map, c.number, &card),
              0);
    ASSERT_EQ(qpiCardGetAdapterObject(card, &adapter), 0);
    const char* text = nullptr;
    qpiPropertyGetText(adapter, 330, 0, &text, nullptr);
    EXPECT_STREQ(text, "") << "slot " << c.slot << " before";
    ASSERT_NE(m.GetCoreEngineHandler(f.Select(c.slot), c.input ? 1 : 2), nullptr);
    qpiPropertyGetText(adapter, 330, 0, &text, nullptr);
    EXPECT_STREQ(text, handle) << "slot " << c.slot;
  }
  m.TerminateMap(f.Select(0));
  m.TerminateLibrary(nullptr);
}

// ---- the engine's own walk of a real map's output card, received in Java ----

namespace {

struct RealWalk {
  XmlModule* module = nullptr;
  jobject service = nullptr;      // a TestOutputService of the output card's adapter
  QPIOBJECT platformMap = nullptr;
  int traversal = -100;           // what the service's run of the traversal answered
};
RealWalk* gWalk = nullptr;

// The parser exit: the output rows to the module; row 15 hands the card to the Java service.
int WalkExit(void*, uint16_t code, char*, char*, tagExitParamStruct* b) {
  if (code != 8) return 0;
  XmlModule& m = *gWalk->module;
  if (m.RunCardRow(b)) return b->lRC >= 0 ? 1 : 0;
  switch (*static_cast<const uint16_t*>(b->pContext)) {
    case 15: {
      // As a launcher's run does, the block carries the run's platform map; the card's
      // data-service handler hands the card's adapter the block's handle, with which the Java
      // service starts the traversal.
      b->pMapObject = gWalk->platformMap;
      JNIEnv* env = Jvm();
      if (!env || !m.GetCoreEngineHandler(b, 2)) {
        b->lRC = -1;
        break;
      }
      jmethodID run = env->GetMethodID(env->GetObjectClass(gWalk->service), "run", "(Z)I");
      gWalk->traversal = env->CallIntMethod(gWalk->service, run, JNI_TRUE);
      if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        gWalk->traversal = -200;
      }
      b->lRC = gWalk->traversal;
      break;
    }
    default: b->lRC = -1; break;
  }
  return b->lRC >= 0 ? 1 : 0;
}

class JavaBridgeEngineWalk : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    env = Jvm();
    ASSERT_NE(env, nullptr) << "the JVM did not start";
    outputBefore = JvmOutput().size();
    ASSERT_EQ(m.InitiateLibrary(nullptr), 0);
    cards.resize(2);
    cards[0].bCardFlags = 1;  // the input card; the output card after it
    ASSERT_EQ(qpiMapCreateAllObjects(&walk.platformMap, "m.qmc", nullptr, cards.data(), 2, nullptr, nullptr), 0);
    walk.module = &m;
    gWalk = &walk;
  }
  void TearDown() override {
    gWalk = nullptr;
    m.TerminateLibrary(nullptr);
    if (walk.platformMap) qpiObjectDestroy(walk.platformMap);
    if (env) {
      EXPECT_FALSE(env->ExceptionCheck());
      const std::string output = JvmOutput().substr(outputBefore);
      EXPECT_EQ(output.find("WARNING"), std::string::npos) << output;
    }
    EngineTest::TearDown();
  }

  JNIEnv* env = nullptr;
  size_t outputBefore = 0;
  XmlModule m;
  std::vector<CARDINFO> cards;
  RealWalk walk;
};

}  // namespace

TEST_F(JavaBridgeEngineWalk, AJavaServiceReceivesTheEnginesWalkOfARealMapsOutputCard) {
  WriteFile("t.types", lvx::testing::kWalkTypeTree);
  WriteFile("in.txt", "x");
  LocalFrame frame(env);
  QPIOBJECT card = nullptr, adapter = nullptr;
  ASSERT_EQ(qpiMapGetOutputCardObject(walk.platformMap, 1, &card), 0);
  ASSERT_EQ(qpiCardGetAdapterObject(card, &adapter), 0);
  jclass c = env->FindClass("lvxtest/TestOutputService");
  ASSERT_NE(c, nullptr);
  walk.service = env->NewObject(c, env->GetMethodID(c, "<init>", "(JI)V"), reinterpret_cast<jlong>(adapter), 0);
  ASSERT_NE(walk.service, nullptr);

  TestIoTable loader;
  GalvMap* h = Load(Map(lvx::testing::kWalkMap),
                    loader, nullptr, WalkExit);
  ASSERT_NE(h, nullptr);
  TestIoTable io;
  io.workInMemory = true;
  GalvEngineOutput out{};
  EXPECT_EQ(RunGalvMap(h, nullptr, 0, nullptr, -1, io.table(), &out, nullptr), 0);
  free(out.pData);
  UnLoadGalvMap(h, loader.table());

  EXPECT_EQ(walk.traversal, 0);
  jmethodID log = env->GetMethodID(c, "log", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallObjectMethod(walk.service, log));
  ASSERT_FALSE(env->ExceptionCheck());
  ASSERT_NE(text, nullptr);
  const char* chars = env->GetStringUTFChars(text, nullptr);
  const std::string received(chars);
  env->ReleaseStringUTFChars(text, chars);
  // Event for event the C service's walk of the same map, with what the Java route differs in:
  // the sequence is passed on, an item without a URI keeps the one before, and the card's
  // namespace declarations are no events of their own.
  EXPECT_EQ(received,
            "startDocument Doc uri=null complex=true attr=false level=0 iteration=1\n"
            "startElement p:a uri=urn:x complex=true attr=false level=1 iteration=1\n"
            "startElement id uri=urn:x complex=false attr=true level=2 iteration=1\n"
            "docCharacters id uri=urn:x complex=false attr=true level=2 iteration=1 data=7 length=1 flag=0\n"
            "endElement id uri=urn:x complex=false attr=true level=2 iteration=1\n"
            "startElement S uri=urn:x complex=true attr=false level=2 iteration=1\n"
            "startElement p:b uri=urn:x complex=false attr=false level=3 iteration=1\n"
            "docCharacters p:b uri=urn:x complex=false attr=false level=3 iteration=1 data=1<2 length=3 flag=0\n"
            "endElement p:b uri=urn:x complex=false attr=false level=3 iteration=1\n"
            "startElement p:b uri=urn:x complex=false attr=false level=3 iteration=2\n"
            "docCharacters p:b uri=urn:x complex=false attr=false level=3 iteration=2 data=x length=1 flag=0\n"
            "endElement p:b uri=urn:x complex=false attr=false level=3 iteration=2\n"
            "startElement c uri=urn:y complex=false attr=false level=3 iteration=1\n"
            "docCharacters c uri=urn:y complex=false attr=false level=3 iteration=1 data=y length=1 flag=0\n"
            "endElement c uri=urn:y complex=false attr=false level=3 iteration=1\n"
            "endElement S uri=urn:y complex=true attr=false level=2 iteration=1\n"
            "endElement p:a uri=urn:x complex=true attr=false level=1 iteration=1\n"
            "endDocument Doc uri=urn:x complex=true attr=false level=0 iteration=1\n");
  EXPECT_EQ(ReadFile("out.xml"),
            "<p:a xmlns:p=\"urn:x\" xmlns=\"urn:y\" id=\"7\">\n<p:b>1&lt;2</p:b>\n<p:b>x</p:b>\n<c>y</c>\n</p:a>\n");
}

#else  // a JVM whose class path lacks the item class

TEST_F(JavaBridge, WithoutTheItemClassTheServiceGetsNullItemsAndTheCardSaysWhyOnce) {
  XdsTraversal t;
  t.steps = {
      {'D', 257, 0, "doc", "", nullptr},
      {'<', 259, 1, "a", "", nullptr},
      {'>', 259, 1, "a", "", nullptr},
      {'d', 257, 0, "doc", "", nullptr},
  };
  XdsTraversal::Current() = &t;
  LocalFrame frame(env);
  jclass c = Class("lvxtest/ItemlessService");
  ASSERT_NE(c, nullptr);
  jobject service = env->NewObject(c, env->GetMethodID(c, "<init>", "(J)V"), reinterpret_cast<jlong>(outputAdapter));
  NoException();
  tagExitParamStruct* e = Output();
  ASSERT_NE(m.GetCoreEngineHandler(e, 2), nullptr);
  EXPECT_EQ(CallInt(service, "run", "()I"), 7);  // the engine's result
  EXPECT_EQ(CallInt(service, "events", "()I"), 4);
  EXPECT_EQ(CallInt(service, "nullItems", "()I"), 4);
  EXPECT_EQ(t.answers, (std::vector<int>{0, 0, 0, 0}));
  ASSERT_NE(e->pOutData, nullptr);
  const std::string detail(static_cast<const char*>(e->pOutData), e->dwOutLen);
  const std::string name = "com/orvane/veltrane/cvl/extDataHandler/CvlItemInformation";
  EXPECT_NE(detail.find(name), std::string::npos) << detail;
  EXPECT_EQ(detail.find(name, detail.find(name) + 1), std::string::npos) << detail;
  free(e->pOutData);
  e->pOutData = nullptr;
}

#endif
