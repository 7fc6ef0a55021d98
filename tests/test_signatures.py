"""Every callable of the fifteen extension modules: its signature, names and stub.

The stubs (.pyi) are what IDEs, type checkers and `help()` readers rely on, and the engine's argument checker
binds its rules to parameter names, so the stubs and the runtime must not drift apart. Each module's own
callables (functions, classes and their methods, static and memoised methods, properties) are compared in
both directions: every runtime callable has a stub of the same signature, and every stub exists at runtime.
"""

import ast
import importlib
import inspect
import pathlib

import pytest

import orvanta_mod_bellwarth_data as package

PACKAGE = pathlib.Path(package.__file__).parent
MODULES = [
    "mod", "redis_reader", "paper_events", "tick_paper_events", "tick_quotes", "minute_quotes",
    "snapshot_quotes", "tick_paper_gate", "fund_calls",
    "data_sources.bar_resampler", "data_sources.fast_kernels", "data_sources.deferred_tick",
    "data_sources.polmex_source", "data_sources.local_depot", "data_sources.paper_source",
]
NO_DEFAULT = "<required>"


class Named:
    """A stub default that names a constant of the module: the runtime default must be that very object."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def stub_params(fn: ast.FunctionDef):
    """(name, kind, default) of a stub's parameters; a stub default of `...` matches any default."""
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = "positional_only" if i < len(a.posonlyargs) else "positional_or_keyword"
        out.append((arg.arg, kind, _default(default)))
    if a.vararg:
        out.append((a.vararg.arg, "var_positional", NO_DEFAULT))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append((arg.arg, "keyword_only", _default(default)))
    if a.kwarg:
        out.append((a.kwarg.arg, "var_keyword", NO_DEFAULT))
    return out


def _default(node):
    if node is None:
        return NO_DEFAULT
    if isinstance(node, ast.Name):
        return Named(node.id)
    return repr(ast.literal_eval(node)) if not (isinstance(node, ast.Constant) and node.value is ...) else "..."


def runtime_params(obj):
    """(name, kind, repr of the default, the default itself) of a runtime callable's parameters."""
    out = []
    for p in inspect.signature(obj).parameters.values():
        default = NO_DEFAULT if p.default is p.empty else repr(p.default)
        out.append((p.name, p.kind.name.lower(), default, p.default))
    return out


def same(stub, runtime, is_method, module):
    if len(stub) != len(runtime):
        return False
    for i, (s, r) in enumerate(zip(stub, runtime)):
        if s[0] != r[0]:
            return False
        # a method's self is positional-only in C, as in every builtin method
        if not (is_method and i == 0) and s[1] != r[1]:
            return False
        if isinstance(s[2], Named):
            if r[3] is not getattr(module, s[2].name, NO_DEFAULT):
                return False
            continue
        if s[2] != "..." and s[2] != r[2]:
            return False
        if s[2] == "..." and r[2] == NO_DEFAULT:
            return False
    return True


def load_stub(name):
    path = PACKAGE.joinpath(*name.split(".")).with_suffix(".pyi")
    tree = ast.parse(path.read_text(), str(path))
    functions, classes = {}, {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.ClassDef):
            classes[node.name] = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    return functions, classes


def _memoised(fn: ast.FunctionDef):
    """Whether a stub is decorated with lru_cache (`@functools.lru_cache(...)` or `@lru_cache`)."""
    for d in fn.decorator_list:
        target = d.func if isinstance(d, ast.Call) else d
        name = target.attr if isinstance(target, ast.Attribute) else getattr(target, "id", None)
        if name == "lru_cache":
            return True
    return False


def own_names(module):
    """The module's own callables: defined by it, not imported into it.

    Iterator objects that answers are made of (pybind11 types, never constructed from Python) are machinery,
    not API.
    """
    for name, obj in vars(module).items():
        if name.startswith("__") or not callable(obj):
            continue
        if isinstance(obj, type) and type(obj).__name__ == "pybind11_type":
            continue
        if getattr(obj, "__module__", None) == module.__name__:
            yield name, obj


def class_members(cls):
    for name, raw in vars(cls).items():
        if name.startswith("__") and name != "__init__":
            continue
        if isinstance(raw, property):
            yield name, raw.fget, "property"
        elif isinstance(raw, staticmethod):
            yield name, raw.__func__, "static"
        elif callable(raw):
            yield name, raw, "method"


# modules still being moved onto the binding layer's entries
PENDING = set()
PARAMS = [pytest.param(m, marks=pytest.mark.xfail(reason="not yet moved")) if m in PENDING else m for m in MODULES]


@pytest.mark.parametrize("name", PARAMS)
def test_stubs_equal_the_runtime(name):
    module = importlib.import_module(f"orvanta_mod_bellwarth_data.{name}")
    functions, classes = load_stub(name)
    problems = []
    seen_functions, seen_classes = set(), set()
    for attr, obj in own_names(module):
        if isinstance(obj, type):
            seen_classes.add(attr)
            stub_members = classes.get(attr)
            if stub_members is None:
                problems.append(f"class {attr} has no stub")
                continue
            seen = set()
            for member, fn, kind in class_members(obj):
                seen.add(member)
                if member not in stub_members:
                    problems.append(f"{attr}.{member} has no stub")
                    continue
                stub = stub_params(stub_members[member])
                if not same(stub, runtime_params(fn), kind != "static", module):
                    problems.append(f"{attr}.{member}: stub {stub} runtime {[r[:3] for r in runtime_params(fn)]}")
                decorators = {d.id for d in stub_members[member].decorator_list if isinstance(d, ast.Name)}
                if (kind == "property") != ("property" in decorators):
                    problems.append(f"{attr}.{member}: property in one only")
                if (kind == "static") != ("staticmethod" in decorators):
                    problems.append(f"{attr}.{member}: staticmethod in one only")
                if hasattr(fn, "cache_info") != _memoised(stub_members[member]):
                    problems.append(f"{attr}.{member}: memoised in one only")
            problems += [f"stub {attr}.{m} missing at runtime" for m in stub_members if m not in seen]
        else:
            seen_functions.add(attr)
            if attr not in functions:
                problems.append(f"function {attr} has no stub")
                continue
            stub = stub_params(functions[attr])
            if not same(stub, runtime_params(obj), False, module):
                problems.append(f"{attr}: stub {stub} runtime {[r[:3] for r in runtime_params(obj)]}")
            if hasattr(obj, "cache_info") != _memoised(functions[attr]):
                problems.append(f"{attr}: memoised in one only")
    problems += [f"stub {f} missing at runtime" for f in functions if f not in seen_functions]
    problems += [f"stub class {c} missing at runtime" for c in classes if c not in seen_classes]
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("name", PARAMS)
def test_names_are_what_a_class_statement_gives(name):
    module = importlib.import_module(f"orvanta_mod_bellwarth_data.{name}")
    for attr, obj in own_names(module):
        if isinstance(obj, type):
            assert obj.__qualname__ == attr
            for member, fn, kind in class_members(obj):
                if kind == "static" and getattr(module, fn.__name__, None) is fn:
                    continue  # a module function attached as a static method keeps its own names
                # a class statement stores a private name mangled and keeps it plain on the function
                name = member.removeprefix(f"_{attr}") if member.startswith(f"_{attr}__") else member
                assert fn.__name__ == name, (attr, member)
                assert fn.__qualname__ == f"{attr}.{name}", (attr, member)
                # the doc says what the call does, without a generated line of typed parameters
                assert not (fn.__doc__ or "").startswith(f"{member}("), (attr, member)
        else:
            assert obj.__name__ == attr
            assert obj.__qualname__ == attr


def test_methods_bind_like_python_methods():
    from orvanta_mod_bellwarth_data.redis_reader import RedisStore

    store = RedisStore("redis://127.0.0.1:1/0")
    assert str(inspect.signature(store.history)) == "(order_book_id, bar_count)"
    assert str(inspect.signature(RedisStore)) == "(redis_url)"
    assert RedisStore.__init__.__qualname__ == "RedisStore.__init__"
    # arguments by keyword, and CPython's texts for calls that do not fit
    with pytest.raises(TypeError, match=r"^RedisStore.history\(\) missing 1 required positional argument: 'bar_count'$"):
        store.history(order_book_id="x")
    with pytest.raises(TypeError, match=r"^RedisStore.history\(\) takes 3 positional arguments but 4 were given$"):
        store.history("x", 1, 2)
    with pytest.raises(TypeError, match=r"^RedisStore.history\(\) got an unexpected keyword argument 'count'$"):
        store.history("x", count=1)
    with pytest.raises(TypeError, match=r"^RedisStore.history\(\) got multiple values for argument 'order_book_id'$"):
        store.history("x", 1, order_book_id="y")
    with pytest.raises(TypeError, match=r"^RedisStore.history\(\) missing 2 required positional arguments: 'order_book_id' and 'bar_count'$"):
        store.history()


def test_classes_subclass_like_python_classes():
    from orvanta_mod_bellwarth_data.redis_reader import RedisStore

    class Recording(RedisStore):
        def __init__(self, redis_url):
            super().__init__(redis_url)
            self.made = True

        def history(self, order_book_id, bar_count):
            return ["own", order_book_id, bar_count]

    store = Recording("redis://127.0.0.1:1/0")
    assert store.made and store._redis is not None
    assert store.history(bar_count=2, order_book_id="x") == ["own", "x", 2]
