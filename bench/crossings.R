# Counts the calls into compiled code of one fit of each family (n = 300,
# p = 40). Rcpp's modules reach the package's C++ through .External (methods
# and constructors) and .Call (functions), so both are wrapped and every call
# through them is counted; the count includes the C code of stats and Matrix
# that the fit calls (glm.fit's link functions, say) and the finalizers of
# collected module objects.
#
#   Rscript bench/crossings.R            # the installed package
#   R_LIBS=/path/to/lib Rscript bench/crossings.R
library(dorvemat)
calls <- new.env()
calls$n <- 0
counted <- function(f) {
  force(f)
  function(...) {
    calls$n <- calls$n + 1
    f(...)
  }
}
for (name in c(".External", ".Call")) {
  original <- get(name, baseenv())
  unlockBinding(name, baseenv())
  assign(name, counted(original), baseenv())
}
set.seed(1)
n <- 300
p <- 40
X <- matrix(rnorm(n * p), n)
eta <- drop(X[, 1:4] %*% c(0.8, -0.7, 0.6, 0.5))
fits <- list(
  gaussian = function() selective_lasso(X, eta + rnorm(n), seed = 1, progress = FALSE),
  binomial = function() selective_lasso(X, rbinom(n, 1, plogis(eta)), family = "binomial", seed = 1,
                                        progress = FALSE),
  cox = function() selective_lasso(X, cbind(time = rexp(n, exp(eta)), status = rbinom(n, 1, 0.8)),
                                   family = "cox", seed = 1, progress = FALSE)
)
for (name in names(fits)) {
  set.seed(2)
  calls$n <- 0
  fit <- fits[[name]]()
  cat(sprintf("%-9s %4d calls into compiled code, %d targets\n", name, calls$n, nrow(fit$table)))
}
