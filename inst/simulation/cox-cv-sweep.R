# Cox cross-validation of lambda by two builds of the package: the lambda
# chosen (min and 1se) and the curve of mean fold scores, on a sweep of
# randomized Cox problems (n 50 to 5000, p 5 to 500, Efron's and Breslow's
# ties, strata, weights, offsets, entry times, the elastic net, a penalty
# factor of 0, a bound at 0, folds 3 to 10, randomization of several sizes
# and none). Each build is installed into its own library and run in a child
# process; each case's result is saved as it is made, so a long run can be
# cut short and compared as far as it got.
#
#   Rscript inst/simulation/cox-cv-sweep.R LIB_A LIB_B OUT_DIR [cases, e.g. "1:20"]
#
# prints, per case, whether the two lambdas are identical and the largest
# relative difference of the curves.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 3) stop("usage: Rscript inst/simulation/cox-cv-sweep.R LIB_A LIB_B OUT_DIR [cases]")
sizes <- list(c(50, 5), c(60, 10), c(80, 20), c(100, 5), c(100, 50), c(150, 8), c(200, 20), c(200, 100),
              c(200, 500), c(300, 30), c(500, 10), c(500, 50), c(500, 200), c(800, 40), c(1000, 20),
              c(1000, 100), c(2000, 10), c(2000, 100), c(5000, 5), c(5000, 40), c(400, 400), c(120, 300),
              c(3000, 60), c(700, 150))
cases <- list()
for (i in seq_along(sizes)) for (variant in 1:2) {
  k <- 2 * (i - 1) + variant
  cases[[k]] <- list(id = k, n = sizes[[i]][1], p = sizes[[i]][2], seed = 100 + k,
    ties = c("efron", "breslow")[1 + k %% 2], tied = k %% 3 != 0, strata = k %% 5 == 0, weights = k %% 4 == 1,
    offset = k %% 6 == 2, entry = k %% 7 == 3, alpha = c(1, 1, 0.5, 0.9)[1 + k %% 4],
    pf = k %% 8 == 4, lower = k %% 9 == 5, shift_sd = c(0.5, 1, 0, 0.3)[1 + (k %/% 2) %% 4],
    signal = c(0.3, 0.6, 0.1)[1 + k %% 3], nfolds = c(10, 5, 3)[1 + k %% 3], corr = k %% 2 == 0)
}
if (length(args) > 3) cases <- cases[eval(parse(text = args[4]))]
# The package's cross-validation of a Cox lambda on a given randomized copy,
# made to return its curve along with the rule's lambdas.
run <- function(cases, dir) {
  library(dorvemat)
  f <- dorvemat:::cv_path_lambda
  b <- body(f)
  b[[length(b)]] <- quote(list(rule = cv_rule(lambda, scores$cvm, scores$cvsd), cvm = scores$cvm, cvsd = scores$cvsd,
                               lambda = lambda))
  body(f) <- b
  lapply(cases, function(cs) {
    set.seed(cs$seed)
    n <- cs$n; p <- cs$p
    x <- matrix(rnorm(n * p), n, p)
    if (cs$corr) x <- x + rnorm(n) * 0.7
    beta <- c(rep(cs$signal, min(5, p)), rep(0, p - min(5, p)))
    eta <- drop(x %*% beta)
    time <- rexp(n, exp(eta))
    if (cs$tied) time <- ceiling(time * 4) / 4
    censor <- rexp(n, 0.3)
    if (cs$tied) censor <- ceiling(censor * 4) / 4
    tt <- pmin(time, censor); status <- as.numeric(time <= censor)
    y <- if (cs$entry) survival::Surv(tt * runif(n, 0, 0.4), tt, status) else survival::Surv(tt, status)
    w <- if (cs$weights) runif(n, 0.5, 2) else NULL
    off <- if (cs$offset) rnorm(n, sd = 0.3) else NULL
    strata <- if (cs$strata) sample(1:3, n, TRUE) else NULL
    shift <- rnorm(n, sd = cs$shift_sd)
    foldid <- sample(rep_len(seq_len(cs$nfolds), n))
    pf <- if (cs$pf) c(0, runif(p - 1, 0.5, 2)) else rep(1, p)
    lower <- if (cs$lower) c(0, rep(-Inf, p - 1)) else rep(-Inf, p)
    fam <- dorvemat:::cox_family(NULL, cs$ties, strata)
    units <- fam$units(x, fam$check_y(y, n, w)$y, TRUE, paste0("X", seq_len(p)), weights = w, offset = off)
    settings <- list(family = fam, alpha = cs$alpha, penalty_factor = pf, lower = lower, upper = rep(Inf, p),
                     standardize = TRUE)
    spec <- fam$cv_args(units, shift)
    o <- if (is.null(spec$offset)) numeric(n) else spec$offset
    spec$offset_rows <- function(rows) o[rows]
    t <- system.time(r <- tryCatch(f(units, settings, spec, foldid, list(type.measure = "default")),
                                   error = function(e) conditionMessage(e)))
    out <- list(case = cs, result = r, time = t[["user.self"]] + t[["sys.self"]])
    saveRDS(out, file.path(dir, sprintf("case%02d.rds", cs$id)))
    out
  })
}
dirs <- file.path(args[3], c("a", "b"))
for (k in 1:2) {
  dir.create(dirs[k], recursive = TRUE, showWarnings = FALSE)
  callr::r(run, list(cases, dirs[k]), libpath = c(args[k], .libPaths()))
}
for (f in intersect(list.files(dirs[1]), list.files(dirs[2]))) {
  a <- readRDS(file.path(dirs[1], f))
  b <- readRDS(file.path(dirs[2], f))
  ok <- is.list(a$result) && is.list(b$result)
  same_grid <- ok && length(a$result$lambda) == length(b$result$lambda)
  cat(sprintf("case %2d  n %4d p %3d  lambdas identical %-5s  curve %s  seconds %.2f / %.2f\n", a$case$id,
              a$case$n, a$case$p, if (ok) identical(a$result$rule, b$result$rule) else identical(a$result, b$result),
              if (same_grid) format(max(abs(a$result$cvm / b$result$cvm - 1), na.rm = TRUE), digits = 2) else "-",
              a$time, b$time))
}
