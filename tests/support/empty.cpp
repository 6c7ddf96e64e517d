// Keeps the support library non-empty while no shared helper exists yet.
namespace zembra::test_support {}
