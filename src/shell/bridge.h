// Services as the bridge sees them: a name and a table of operations that
// take the call's context and its JSON argument array and answer a JSON
// value or an error whose text the interface receives unchanged.
//
// Op adapts a typed function so that registration reads as a list of names:
//
//   shell::Service{"StoreService", {
//       {"GetProject", shell::Op(&store, &store::ProjectStore::GetProject)},
//       {"SetProject", shell::Op([&](const Context& ctx, model::ProjectData p) {
//          return store.SetProject(ctx, std::move(p));
//        })},
//   }};
//
// A leading `const Context&` parameter receives the call's context; every
// other parameter is decoded from the argument at its position with
// json::FromValue. The result is encoded with json::Encode: `void` and an
// empty Error answer null, a failed Error or Result fails the call.
//
// Thread safety: operations run on the bridge's calling threads, several at
// once; whatever they reach must be safe for that.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace zelmar::shell {

using Args = boost::json::array;
using Operation = std::function<Result<json::RawJSON>(const Context& ctx, const Args& args)>;

struct Service {
  std::string Name;
  std::map<std::string, Operation, std::less<>> Operations;
};

namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

template <class... P>
struct ParamList {};

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... P>
struct Signature<R (*)(P...)> {
  using Return = R;
  using Params = ParamList<P...>;
};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...)> : Signature<R (*)(P...)> {};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) const> : Signature<R (*)(P...)> {};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) noexcept> : Signature<R (*)(P...)> {};
template <class R, class C, class... P>
struct Signature<R (C::*)(P...) const noexcept> : Signature<R (*)(P...)> {};

Error ArgumentCountError(size_t want, size_t got);
Error ArgumentError(size_t index, const Error& cause);

template <class R>
Result<json::RawJSON> EncodeReturn(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, Error>) {
    if (r) return Fail(std::move(r));
    return json::RawJSON{};
  } else if constexpr (IsResult<T>::value) {
    if (!r) return Fail(std::move(r).error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return json::RawJSON{};
    } else {
      return json::RawJSON{json::Encode(*r)};
    }
  } else {
    return json::RawJSON{json::Encode(r)};
  }
}

template <class Fn, class... P>
Operation MakeOperation(Fn fn, ParamList<P...>) {
  constexpr bool kTakesContext =
      sizeof...(P) > 0 &&
      std::is_same_v<std::decay_t<std::tuple_element_t<0, std::tuple<P..., void>>>, Context>;
  constexpr size_t kArgCount = sizeof...(P) - (kTakesContext ? 1 : 0);
  return [fn = std::move(fn)](const Context& ctx, const Args& args) -> Result<json::RawJSON> {
    if (args.size() != kArgCount) return Fail(ArgumentCountError(kArgCount, args.size()));
    auto call = [&]<class... D>(ParamList<D...>) -> Result<json::RawJSON> {
      std::tuple<std::decay_t<D>...> decoded{};
      Error err;
      [&]<size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
              if (err) return;
              if (Error e = json::FromValue(args[I], std::get<I>(decoded))) {
                err = ArgumentError(I + 1, e);
              }
            }(),
            ...);
      }
      (std::index_sequence_for<D...>{});
      if (err) return Fail(err);
      auto invoke = [&](auto&&... a) {
        if constexpr (kTakesContext) {
          return fn(ctx, std::move(a)...);
        } else {
          return fn(std::move(a)...);
        }
      };
      using R = decltype(std::apply(invoke, std::move(decoded)));
      if constexpr (std::is_void_v<R>) {
        std::apply(invoke, std::move(decoded));
        return json::RawJSON{};
      } else {
        return EncodeReturn(std::apply(invoke, std::move(decoded)));
      }
    };
    if constexpr (kTakesContext) {
      return call([]<class C, class... Rest>(ParamList<C, Rest...>) {
        return ParamList<Rest...>{};
      }(ParamList<P...>{}));
    } else {
      return call(ParamList<P...>{});
    }
  };
}

}  // namespace internal

// An operation over a function object or function pointer.
template <class Fn>
Operation Op(Fn fn) {
  using Sig = internal::Signature<std::decay_t<Fn>>;
  return internal::MakeOperation(std::move(fn), typename Sig::Params{});
}

// An operation over a member function of `obj`, which must outlive the
// application's run.
template <class T, class M>
requires std::is_member_function_pointer_v<M> Operation Op(T* obj, M method) {
  using Sig = internal::Signature<M>;
  auto bound = [obj, method](auto&&... a) -> decltype(auto) {
    return (obj->*method)(std::forward<decltype(a)>(a)...);
  };
  return [&]<class... P>(internal::ParamList<P...>) {
    return internal::MakeOperation([bound](P... a) ->
                                   typename Sig::Return { return bound(std::forward<P>(a)...); },
                                   internal::ParamList<P...>{});
  }(typename Sig::Params{});
}

}  // namespace zelmar::shell
