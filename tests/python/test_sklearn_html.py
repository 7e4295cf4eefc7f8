"""The notebook view of brevix_sklearn's estimators (scikit-learn's estimator_html_repr) links
each estimator to the manual's page on them and each parameter to its entry there: a text
fragment that the page, as MkDocs renders it, holds."""

import html
import re
from pathlib import Path
from urllib.parse import unquote

import pytest
from brevix_sklearn import MLPClassifier, MLPRegressor
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import estimator_html_repr

markdown = pytest.importorskip("markdown")

ROOT = Path(__file__).resolve().parents[2]
PAGE_URL = "http://127.0.0.1:8000/sklearn/"
PARAMETER_LINK = re.compile(r'class="param-doc-link"[^>]*href="([^"]+)">\s*(\w+)')


def parameter_links(view):
    """{parameter: its link} of every parameter the view links."""
    return {name: html.unescape(link) for link, name in PARAMETER_LINK.findall(view)}


def page_text():
    """docs/sklearn.md's text as MkDocs renders it, every tag and run of whitespace one space: where
    a text fragment's start is followed by its suffix with only whitespace between them."""
    rendered = markdown.markdown(
        (ROOT / "docs" / "sklearn.md").read_text(encoding="utf-8"), extensions=["tables"]
    )
    return " ".join(html.unescape(re.sub(r"<[^>]+>", " ", rendered)).split())


@pytest.mark.parametrize("estimator", [MLPClassifier(), MLPRegressor()], ids=lambda e: type(e).__name__)
def test_the_view_links_the_estimator_and_every_parameter_to_the_manual(estimator):
    view = estimator_html_repr(estimator)
    assert f'href="{PAGE_URL}">?' in view
    links = parameter_links(view)
    assert sorted(links) == sorted(estimator.get_params())
    text = page_text()
    for name, link in links.items():
        page, _, fragment = link.partition("#:~:text=")
        start, _, suffix = fragment.partition(",-")
        assert (page, unquote(start)) == (PAGE_URL, name)
        assert re.search(rf"(?<!\w){re.escape(name)} {re.escape(unquote(suffix))}", text), (
            f"docs/sklearn.md holds no {name!r} followed by {unquote(suffix)!r}"
        )


def test_a_pipeline_view_links_its_brevix_step_too():
    view = estimator_html_repr(make_pipeline(StandardScaler(), MLPClassifier()))
    assert f'href="{PAGE_URL}">?' in view
    ours = {name for link, name in PARAMETER_LINK.findall(view) if link.startswith(PAGE_URL)}
    assert ours == set(MLPClassifier().get_params())
