// The script engine linked on its own: evaluation, promise jobs, the interrupt that ends a runaway
// script, and a clean teardown (the engine asserts on leaked objects when its runtime is freed, and
// the sanitizer build checks for leaked memory).
#include <quickjs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

struct RuntimeDeleter {
  void operator()(JSRuntime* rt) const { JS_FreeRuntime(rt); }
};
struct ContextDeleter {
  void operator()(JSContext* ctx) const { JS_FreeContext(ctx); }
};

class Engine {
 public:
  Engine() : rt_(JS_NewRuntime()) {
    if (rt_) ctx_.reset(JS_NewContext(rt_.get()));
  }
  // The context goes first: it holds objects of the runtime.
  ~Engine() { ctx_.reset(); }

  JSRuntime* rt() const { return rt_.get(); }
  JSContext* ctx() const { return ctx_.get(); }

  // Evaluates global code; the caller frees the value.
  JSValue eval(const std::string& code) const {
    return JS_Eval(ctx(), code.c_str(), code.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
  }

  std::string to_string(JSValueConst v) const {
    const char* s = JS_ToCString(ctx(), v);
    if (!s) return "<not a string>";
    std::string out(s);
    JS_FreeCString(ctx(), s);
    return out;
  }

  // Evaluates and returns the result as text, or "throw: <message>".
  std::string eval_text(const std::string& code) const {
    JSValue v = eval(code);
    std::string out;
    if (JS_IsException(v)) {
      JSValue e = JS_GetException(ctx());
      out = "throw: " + to_string(e);
      JS_FreeValue(ctx(), e);
    } else {
      out = to_string(v);
    }
    JS_FreeValue(ctx(), v);
    return out;
  }

  // Runs queued jobs until none is left; returns how many ran, or -1 when one threw.
  int run_jobs() const {
    int ran = 0;
    for (;;) {
      JSContext* job_ctx = nullptr;
      const int r = JS_ExecutePendingJob(rt(), &job_ctx);
      if (r == 0) return ran;
      if (r < 0) {
        JSValue e = JS_GetException(job_ctx);
        JS_FreeValue(job_ctx, e);
        return -1;
      }
      ++ran;
    }
  }

 private:
  std::unique_ptr<JSRuntime, RuntimeDeleter> rt_;
  std::unique_ptr<JSContext, ContextDeleter> ctx_;
};

TEST(QuickJsEngine, EvaluatesScriptsAndReportsExceptions) {
  Engine engine;
  ASSERT_NE(engine.ctx(), nullptr);
  EXPECT_EQ(engine.eval_text("1 + 2 * 3"), "7");
  EXPECT_EQ(engine.eval_text("JSON.stringify({a: [1, 'x'], b: null})"), R"({"a":[1,"x"],"b":null})");
  EXPECT_EQ(engine.eval_text("var counter = 40; counter + 2"), "42");
  EXPECT_EQ(engine.eval_text("counter"), "40");  // globals persist within the context
  EXPECT_EQ(engine.eval_text("throw new TypeError('bad input')"), "throw: TypeError: bad input");
  EXPECT_EQ(engine.eval_text("this is not javascript").rfind("throw: SyntaxError: ", 0), 0u);
}

TEST(QuickJsEngine, PromiseJobsRunOnlyWhenExecuted) {
  Engine engine;
  EXPECT_EQ(engine.eval_text("var out = []; Promise.resolve(41).then(v => out.push(v + 1)).then(() => out.push('done'));"
                             "out.length"),
            "0");
  EXPECT_TRUE(JS_IsJobPending(engine.rt()));
  EXPECT_GE(engine.run_jobs(), 2);
  EXPECT_FALSE(JS_IsJobPending(engine.rt()));
  EXPECT_EQ(engine.eval_text("out.join(',')"), "42,done");

  // A promise made and settled by the host, as host functions hand results to scripts.
  JSValue resolving[2];
  JSValue promise = JS_NewPromiseCapability(engine.ctx(), resolving);
  ASSERT_FALSE(JS_IsException(promise));
  JSValue global = JS_GetGlobalObject(engine.ctx());
  JS_SetPropertyStr(engine.ctx(), global, "hostPromise", JS_DupValue(engine.ctx(), promise));
  JS_FreeValue(engine.ctx(), global);
  EXPECT_EQ(engine.eval_text("var got; hostPromise.then(v => { got = v; }); typeof got"), "undefined");
  EXPECT_EQ(JS_PromiseState(engine.ctx(), promise), JS_PROMISE_PENDING);

  JSValue value = JS_NewString(engine.ctx(), "from host");
  JSValue r = JS_Call(engine.ctx(), resolving[0], JS_UNDEFINED, 1, &value);
  JS_FreeValue(engine.ctx(), r);
  JS_FreeValue(engine.ctx(), value);
  EXPECT_EQ(JS_PromiseState(engine.ctx(), promise), JS_PROMISE_FULFILLED);
  EXPECT_GE(engine.run_jobs(), 1);
  EXPECT_EQ(engine.eval_text("got"), "from host");

  JS_FreeValue(engine.ctx(), promise);
  JS_FreeValue(engine.ctx(), resolving[0]);
  JS_FreeValue(engine.ctx(), resolving[1]);
}

TEST(QuickJsEngine, RejectionReachesCatchHandler) {
  Engine engine;
  EXPECT_EQ(engine.eval_text("var caught; Promise.reject(new Error('no')).catch(e => { caught = e.message; }); 0"), "0");
  EXPECT_GE(engine.run_jobs(), 1);
  EXPECT_EQ(engine.eval_text("caught"), "no");
}

struct Deadline {
  std::chrono::steady_clock::time_point at;
  int calls = 0;
};

int interrupt_at_deadline(JSRuntime*, void* opaque) {
  auto* d = static_cast<Deadline*>(opaque);
  ++d->calls;
  return std::chrono::steady_clock::now() >= d->at ? 1 : 0;
}

TEST(QuickJsEngine, InterruptHandlerStopsEndlessLoop) {
  Engine engine;
  Deadline deadline{std::chrono::steady_clock::now() + std::chrono::milliseconds(100)};
  JS_SetInterruptHandler(engine.rt(), interrupt_at_deadline, &deadline);

  const auto start = std::chrono::steady_clock::now();
  // The interrupt cannot be caught by the script.
  EXPECT_EQ(engine.eval_text("try { for (;;) {} } catch (e) { 'caught' }"), "throw: InternalError: interrupted");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GT(deadline.calls, 1);

  // The same interrupt ends a runaway promise job; queuing it runs nothing yet. The engine turns
  // the interrupt inside a reaction into the rejection of the promise that reaction settles.
  deadline.at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(engine.eval_text("var outcome = 'pending';"
                             "Promise.resolve().then(() => { while (true) {} }).catch(e => { outcome = String(e); });"
                             "outcome"),
            "pending");
  deadline.at = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  const auto job_start = std::chrono::steady_clock::now();
  EXPECT_GE(engine.run_jobs(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - job_start, std::chrono::seconds(10));
  deadline.at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  engine.run_jobs();
  EXPECT_EQ(engine.eval_text("outcome"), "InternalError: interrupted");

  // With the handler satisfied again the context keeps working.
  deadline.at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(engine.eval_text("[1, 2, 3].map(x => x * 2).join(' ')"), "2 4 6");
}

}  // namespace
