#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

#include "association.hpp"

namespace {

constexpr double separation_margin = 1e-4;
constexpr double separation_fraction = 0.05;
constexpr double log_floor = 1e-20;

void refuse(const std::string& what) {
    throw std::invalid_argument("[locusfit.logistic_reg] " + what);
}

void check_arguments(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const OutVector& beta,
                     const OutVector& se) {
    const Eigen::Index n = X.rows();
    const Eigen::Index p = X.cols();
    if (n == 0 || p == 0) {
        refuse("X must have at least one row and one column, got " + std::to_string(n) + " x " +
               std::to_string(p));
    }
    if (y.size() != n) {
        refuse("y has " + std::to_string(y.size()) + " entries but X has " + std::to_string(n) +
               " rows");
    }
    if (beta.size() != p) {
        refuse("beta has " + std::to_string(beta.size()) + " entries but X has " +
               std::to_string(p) + " columns");
    }
    if (se.size() != p) {
        refuse("se has " + std::to_string(se.size()) + " entries but X has " + std::to_string(p) +
               " columns");
    }
    if (n < p) {
        refuse("X has fewer rows (" + std::to_string(n) + ") than columns (" + std::to_string(p) +
               "); the fit needs at least as many observations as coefficients");
    }
}

// Working quantities of one IRLS iteration, from the linear predictor eta.
struct WorkingValues {
    Eigen::VectorXd g, v, g_prime, z, w;
};

void compute_working_values(const Eigen::VectorXd& eta, const Eigen::VectorXd& y, WorkingValues& wv) {
    const Eigen::Index n = eta.size();
    wv.g.resize(n);
    wv.v.resize(n);
    wv.g_prime.resize(n);
    wv.z.resize(n);
    wv.w.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double g = 1.0 / (1.0 + std::exp(-eta(i)));
        const double v = (1.0 - g) * g;
        const double e = std::exp(-eta(i));
        const double g_prime = e / ((e + 1.0) * (e + 1.0));
        wv.g(i) = g;
        wv.v(i) = v;
        wv.g_prime(i) = g_prime;
        wv.z(i) = (y(i) - g) / g_prime + eta(i);
        wv.w(i) = (g_prime * g_prime) / v;
    }
}

// Returns true (after printing the warning) when too many observations are fitted almost exactly.
bool separation_detected(const Eigen::VectorXd& y, const Eigen::VectorXd& g) {
    double count = 0.0;
    for (Eigen::Index i = 0; i < g.size(); ++i) {
        count += std::abs(y(i) - g(i)) < separation_margin ? 1.0 : 0.0;
    }
    const double fraction = count / static_cast<double>(g.size());
    if (!(fraction > separation_fraction)) {
        return false;
    }
    std::cout << "Warning: [locusfit.logistic_reg] A fraction of " << static_cast<int>(fraction * 100)
              << "% of the observations can be perfectly predicted (abs(y - g) < 1e-4). This might "
                 "indicate complete quasi-separation. Exiting iterations early and the "
                 "corresponding loglik is set to NaN"
              << std::endl;
    return true;
}

}  // namespace

double logistic_reg(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, OutVector beta, OutVector se,
                    int max_iter, double tol) {
    check_arguments(X, y, beta, se);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!X.allFinite()) {
        return nan;  // the decomposition would have nothing to offer
    }
    const Eigen::Index n = X.rows();
    const Eigen::Index p = X.cols();

    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(X, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::MatrixXd& U = svd.matrixU();
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::MatrixXd& V = svd.matrixV();

    Eigen::VectorXd eta = X * beta;
    Eigen::VectorXd gamma = Eigen::VectorXd::Zero(p);
    Eigen::VectorXd gamma_prev;
    WorkingValues wv;

    for (int t = 0; t < max_iter;) {
        compute_working_values(eta, y, wv);
        if (separation_detected(y, wv.g)) {
            return nan;
        }
        gamma_prev = gamma;
        const Eigen::MatrixXd M = U.transpose() * wv.w.asDiagonal() * U;
        const Eigen::VectorXd r = U.transpose() * wv.w.asDiagonal() * wv.z;
        gamma = M.ldlt().solve(r);
        eta = U * gamma;
        if (gamma.hasNaN()) {
            break;  // every later update would stay NaN: the outputs are NaN either way
        }
        const double d = (gamma - gamma_prev).squaredNorm();
        if (d < tol) {
            break;
        }
        ++t;
    }

    // Back to the columns of X: beta = V diag(1/s) U^T eta, with no threshold on s.
    const Eigen::MatrixXd back = V * s.cwiseInverse().asDiagonal() * U.transpose();
    beta = back * eta;

    Eigen::VectorXd v(n);
    Eigen::VectorXd g(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        g(i) = 1.0 / (1.0 + std::exp(-eta(i)));
        v(i) = (1.0 - g(i)) * g(i);
    }
    const Eigen::MatrixXd information = X.transpose() * v.asDiagonal() * X;
    const Eigen::MatrixXd cov = information.inverse();
    for (Eigen::Index j = 0; j < se.size(); ++j) {
        se(j) = std::sqrt(cov(j, j));
    }

    double loglik = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        loglik += y(i) * std::log(g(i) + log_floor) + (1.0 - y(i)) * std::log((1.0 - g(i)) + log_floor);
    }
    return loglik;
}
