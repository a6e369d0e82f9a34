# Compiles a test access to core classes (tests/testthat/cpp/<file>) from the
# package sources. Only a source tree has them (R CMD check runs the tests
# from a copy without src/), so the tests that need it skip elsewhere.
core_env <- local({
  envs <- list()
  function(file = "operators_core.cpp") {
    src <- test_path("..", "..", "src")
    if (!file.exists(file.path(src, "operators.cpp"))) {
      testthat::skip("package sources are not available")
    }
    if (is.null(envs[[file]])) {
      code <- gsub("@SRC@", normalizePath(src), readLines(test_path("cpp", file)), fixed = TRUE)
      compiled <- new.env()
      # Eigen's own template warnings would only bury the test output.
      old <- Sys.getenv("PKG_CXXFLAGS", unset = NA)
      Sys.setenv(PKG_CXXFLAGS = "-w")
      on.exit(if (is.na(old)) Sys.unsetenv("PKG_CXXFLAGS") else Sys.setenv(PKG_CXXFLAGS = old))
      Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = compiled,
                      cacheDir = file.path(tempdir(), "dorvemat-core"))
      envs[[file]] <<- compiled
    }
    envs[[file]]
  }
})
