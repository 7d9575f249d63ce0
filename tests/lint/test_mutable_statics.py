#!/usr/bin/env python3
"""The lint's mutable-statics rule: what it must refuse, what it must let
pass (constants, functions, types, locals), and a tree it runs over."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layers  # noqa: E402

# code -> whether it holds a mutable static
CASES = {
    "static int a;": True,
    "int g = 1;": True,
    "namespace { std::mutex m; }": True,
    "std::atomic<bool> flag{false};": True,
    "const char* p = \"x\";": True,  # the pointer can be changed
    "int n = 1'000;": True,
    "char c = '{';": True,
    "struct S { static int n; int m; };": True,
    "class C { static inline std::string cache; };": True,
    "void f() { static Cache c; }": True,
    "void f() { if (x) { static std::vector<int> seen; } }": True,
    "class C { int x; void F() { static int calls = 0; } };": True,
    "Cache& Get() { static Cache c; return c; }": True,
    "const int c = 1;": False,
    "constexpr int k = 2;": False,
    "const char* const q = \"x\";": False,
    "static const std::string s = \"x\";": False,
    "static constexpr std::string_view kName = \"a\";": False,
    "static int F(int);": False,
    "int F();": False,
    "static void Helper() { int local = 0; }": False,
    "struct S { static constexpr int k = 1; static S Make(); int m = 0; };": False,
    "void f() { static const Cache c; int local = 0; auto l = [] { return 1; }; }": False,
    "const std::array<int, 2> a = {{1, 2}};": False,
    "constexpr std::array<P, 1> kPages = {{{\"/a\", F, nullptr}}};": False,
    "template <typename T> T Max(T a, T b) { return a < b ? b : a; }": False,
    "using X = int; enum class E { A, B }; struct F; class G;": False,
    "bool operator==(const A& a, const B& b);": False,
    "extern int declared;": False,
    "Thing& ref = Other();": False,
    "const auto handler = [](int x) { static int y; return x; };": False,
    "#define STATIC static int x;\n": False,
    "// static int x;\n/* int y; */": False,
}


class MutableStaticsTest(unittest.TestCase):
    def test_cases(self):
        for code, mutable in CASES.items():
            with self.subTest(code=code):
                found = check_layers.mutable_statics("admin/x.cpp", code, allowed={})
                self.assertEqual(bool(found), mutable, found)

    def test_names_the_line_and_variable(self):
        found = check_layers.mutable_statics("admin/x.cpp", "int a = 0;\n\nvoid F() {\n  static Cache cache;\n}\n",
                                             allowed={})
        self.assertEqual(found, [(1, "a"), (4, "cache")])

    def test_tree_base_may_allowed_may_not_and_stale_entries_are_named(self):
        with tempfile.TemporaryDirectory() as d:
            root = pathlib.Path(d)
            (root / "base").mkdir()
            (root / "admin").mkdir()
            (root / "support").mkdir()
            (root / "base" / "registry.cpp").write_text("Registry& R() { static Registry r; return r; }\n")
            (root / "admin" / "pages.cpp").write_text("namespace { int calls = 0; }\n")
            (root / "support" / "settings.cpp").write_text("int unrelated() { return 0; }\n")
            breaches = check_layers.check(root)
        self.assertTrue(any(b.startswith("admin/pages.cpp:1: mutable static \"calls\"") for b in breaches),
                        breaches)
        self.assertFalse(any(b.startswith("base/") for b in breaches), breaches)
        # An allowed entry whose file no longer holds it must be dropped.
        self.assertTrue(any(b.startswith("support/settings.cpp:1: STATICS_ALLOWED lists \"store\"")
                            for b in breaches), breaches)

    def test_the_source_tree_is_clean(self):
        src = pathlib.Path(__file__).resolve().parents[2] / "src"
        self.assertEqual(check_layers.check(src), [])


if __name__ == "__main__":
    unittest.main()
