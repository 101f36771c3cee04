"""PDFs as ReportLab writes them, for the tests that read documents. Every ReportLab PDF carries
a comment line after its header ("%" then four bytes above 127, then "ReportLab Generated PDF
document http://www.reportlab.com"): syntax, which must never be taken for a page's text.

Usage: make_reportlab_pdfs.py <out folder>

text.pdf    one page saying TEXT
locked.pdf  the same page, saved with a password to open it
image.pdf   one page holding only a picture, as a scan without its text layer
cut.pdf     text.pdf cut short halfway, as a broken download leaves it
"""
import sys
from pathlib import Path

from PIL import Image
from reportlab.lib import pdfencrypt
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

TEXT = "Quarterly budget review with the finance team on Thursday"


def text_page(path, encrypt=None):
    c = canvas.Canvas(str(path), encrypt=encrypt)
    c.drawString(72, 720, TEXT)
    c.showPage()
    c.save()


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    text_page(out / "text.pdf")
    text_page(out / "locked.pdf", pdfencrypt.StandardEncryption("user-secret", ownerPassword="owner-secret"))
    c = canvas.Canvas(str(out / "image.pdf"))
    picture = Image.new("RGB", (240, 60), "white")
    for x in range(0, 240, 12):
        for y in range(20, 40):
            picture.putpixel((x, y), (0, 0, 0))
    c.drawImage(ImageReader(picture), 72, 600, width=240, height=60)
    c.showPage()
    c.save()
    whole = (out / "text.pdf").read_bytes()
    (out / "cut.pdf").write_bytes(whole[: len(whole) // 2])


if __name__ == "__main__":
    main(Path(sys.argv[1]))
