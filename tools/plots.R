# Renders the plots of fits with about 5, 30 and 100 targets (and a logistic
# fit) to PNG files, to look at how they read:
#   R_LIBS=<library> Rscript tools/plots.R [directory]
# The files are named <fit>-<method>.png in the directory (/tmp by default).
library(dorvemat)
out <- commandArgs(trailingOnly = TRUE)
out <- if (length(out)) out[1] else tempdir()
has_ggplot <- requireNamespace("ggplot2", quietly = TRUE)

# Columns whose standard deviations span a few orders of magnitude, as
# variables in different units do; the first `signal` matter, with effects
# of about `effect` per standard deviation.
simulate <- function(n, p, signal, effect, seed, prefix) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p) %*% diag(exp(rnorm(p, 0, 1.5)))
  colnames(x) <- sprintf("%s%03d", prefix, seq_len(p))
  beta <- c(rnorm(signal, 0, effect), numeric(p - signal)) / apply(x, 2, sd)
  list(x = x, y = drop(x %*% beta + rnorm(n)))
}
m30 <- simulate(300, 60, 30, 0.6, 1, "gene")
m100 <- simulate(800, 250, 130, 0.5, 2, "feature_")
fits <- list(
  boston = selective_lasso(medv ~ ., data = MASS::Boston, seed = 1, screen = list(top_k = 2),
                           progress = FALSE),
  pima = selective_lasso(type ~ ., data = MASS::Pima.tr, family = "binomial", seed = 4,
                         screen = list(top_k = 1), progress = FALSE),
  # A contrast stays in the units of its variables on the standardized scale.
  cars = selective_lasso(mpg ~ ., data = mtcars, seed = 1, progress = FALSE,
                         combinations = list(`wt + hp/100` = c(wt = 1, hp = 0.01))),
  sim30 = selective_lasso(m30$x, m30$y, seed = 2, screen = list(top_k = 8), progress = FALSE),
  sim100 = selective_lasso(m100$x, m100$y, seed = 2, screen = list(top_k = 15), progress = FALSE)
)
views <- list(default = list(), original = list(standardized = FALSE),
              top20 = list(top = 20, order = "p.value"))
for (name in names(fits)) {
  fit <- fits[[name]]
  cat(sprintf("%s: %d targets (%s)\n", name, nrow(fit$table),
              paste(names(table(fit$table$type)), table(fit$table$type), collapse = ", ")))
  for (view in names(views)) {
    file <- file.path(out, sprintf("%s-%s-plot.png", name, view))
    grDevices::png(file, width = 7, height = 7, units = "in", res = 100)
    do.call(plot, c(list(fit), views[[view]]))
    invisible(grDevices::dev.off())
    if (has_ggplot) {
      file <- file.path(out, sprintf("%s-%s-autoplot.png", name, view))
      ggplot2::ggsave(file, do.call(ggplot2::autoplot, c(list(fit), views[[view]])),
                      width = 7, height = 7, dpi = 100, bg = "white")
    }
  }
}
cat("PNG files in", out, "\n")

# 100 targets on a page as tall as they need.
grDevices::png(file.path(out, "sim100-tall-plot.png"), width = 7, height = 14, units = "in", res = 100)
plot(fits$sim100)
invisible(grDevices::dev.off())
if (has_ggplot) {
  ggplot2::ggsave(file.path(out, "sim100-tall-autoplot.png"), ggplot2::autoplot(fits$sim100),
                  width = 7, height = 14, dpi = 100, bg = "white")
}
